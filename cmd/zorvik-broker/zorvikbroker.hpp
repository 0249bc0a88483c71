// The service's one request handler: a POST reloads the configured zone through nsd-control.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "config.hpp"
#include "handler.hpp"
#include "runqueue.hpp"
#include "status.hpp"

// POST runs "sh -c 'nsd-control reload ZONE'" and answers 200 "Zone Reloaded" when it exits 0,
// else 500 "Zone Not Reloaded"; a failed command logs its error and output once, however many
// POSTs it answered, and is counted in the status. The commands go through `reloads`, which
// bounds how many run at once: a POST that finds them all running waits, and when one ends, the
// POSTs waiting then share one new command. Any other method is logged and answered 405 with
// "Allow: POST" and an empty body. Reads nothing of the request but its method.
//
// Each handler keeps the configuration it was made from, so that a request keeps its handler's
// configuration to its end whatever comes after it. `reloads` and `status` must outlive it.
class ZorvikBroker {
 public:
  ZorvikBroker(const config::BrokerConfig& brokerConfig, process::RunQueue& reloads,
               Status& status);

  boost::asio::awaitable<void> operator()(httpserver::ResponseWriter& w,
                                          const httpserver::Request& r) const;

 private:
  std::shared_ptr<const process::Command> command_;
  process::RunQueue& reloads_;
};
