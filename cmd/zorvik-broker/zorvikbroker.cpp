#include "zorvikbroker.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "logger.hpp"
#include "text.hpp"

namespace {

std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000);
  return text;
}

constexpr std::string_view kOutputWas = "zorvik-broker: info: nsd-control output was: ";

// The command's output as one log line: a last line end dropped (the log ends the line), and
// every byte that could start another line, take a priority in the journal or reach the reader's
// terminal as a control escaped, so that nothing the command prints can pass for the service's
// own line. One line, not a line per output line: the failure's two lines stay two, whatever
// the command prints. Escaped, it fits the longest line the log writes, which the journal takes
// whole: what does not fit is counted with what was not kept.
struct OutputLine {
  std::string Text;
  std::size_t LeftOut;
};

OutputLine EscapedOutput(const process::Result& result) {
  std::string_view output = result.Output;
  if (output.ends_with('\n')) output.remove_suffix(1);
  text::Escaped escaped = text::EscapeUpTo(output, logger::MessageRoom() - kOutputWas.size());
  return {std::move(escaped.Text), result.OutputLeftOut + output.size() - escaped.Taken};
}

// A failed command is logged once, however many requests it answered: the error, then its output;
// one that ran past its time limit says so first, and whether that limit was cut short.
void LogFailure(const process::Result& result, std::size_t answered) {
  if (!result.Err) return;
  if (result.TimedOut) {
    const char* limit = result.CutShort
                            ? "its time limit, cut short as the replies to its requests were due,"
                            : "its time limit";
    logger::Print(logger::Priority::Error, "zorvik-broker: error: nsd-control (pid " +
                                               std::to_string(result.Pid) + ") ran past " + limit +
                                               " and was ended after " + Seconds(result.RanFor));
  }
  logger::Print(
      logger::Priority::Error,
      "zorvik-broker: error: unable to execute nsd-control, error was: " + result.Err->Message());
  OutputLine output = EscapedOutput(result);
  logger::Print(logger::Priority::Info, kOutputWas, std::move(output.Text));
  if (output.LeftOut != 0) {
    logger::Print(logger::Priority::Info, "zorvik-broker: info: " + std::to_string(output.LeftOut) +
                                              " more bytes of nsd-control output were left out");
  }
  if (answered > 1) {
    logger::Print(logger::Priority::Info, "zorvik-broker: info: that command answered " +
                                              std::to_string(answered) + " requests");
  }
}

}  // namespace

ZorvikBroker::ZorvikBroker(const config::BrokerConfig& brokerConfig, process::RunQueue& reloads,
                           Status& status)
    : command_(std::make_shared<const process::Command>(process::Command{
          // The zone name goes to the shell as it stands: it is the operator's own configuration.
          {"sh", "-c", "nsd-control reload " + brokerConfig.ZoneName},
          [&status](const process::Result& result, std::size_t answered,
                    const boost::asio::any_io_executor& executor) {
            LogFailure(result, answered);
            status.Counted(result, answered, executor);
          }})),
      reloads_(reloads) {}

boost::asio::awaitable<void> ZorvikBroker::operator()(httpserver::ResponseWriter& w,
                                                      const httpserver::Request& r) const {
  if (r.Method() != "POST") {
    // A client may send as many as it likes: they are kept to the rate of lines clients cause.
    logger::PrintCausedByClient(
        logger::Priority::Error,
        "zorvik-broker: error: bad connect method: " + std::string(r.Method()));
    w.SetHeader("Allow", "POST");
    w.WriteHeader(405);
    co_return;
  }

  // Its command is ended in time for the reply, so that a POST that waited for a place behind
  // hung commands is still answered.
  const std::shared_ptr<const process::Result> result =
      co_await reloads_.Run(command_, r.ReplyDue());
  // Given up before its command answered (the write timeout, or the client gone): the server
  // logs that the reply was not sent.
  if (!result) co_return;
  if (result->Err) {
    w.WriteHeader(500);
    w.Write("Zone Not Reloaded");
    co_return;
  }
  w.WriteHeader(200);
  w.Write("Zone Reloaded");
}
