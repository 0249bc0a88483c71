/*
 * Builds a reply in memory: the first nonzero status sticks, a repeated header replaces, body
 * pieces append in order.
 */
#include "handler.hpp"

namespace httpserver {

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  headers_.set(name, value);
}

void ResponseWriter::WriteHeader(unsigned status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

}  // namespace httpserver
