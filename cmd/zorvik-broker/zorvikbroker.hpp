// The service's one request handler: a POST reloads the configured zone through nsd-control.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "config.hpp"
#include "handler.hpp"

// The configuration, written once at start-up before the listener opens, then only read.
extern config::BrokerConfig brokerConfig;

// POST runs "sh -c 'nsd-control reload ZONE'" and answers 200 "Zone Reloaded" when it exits 0,
// else 500 "Zone Not Reloaded"; a failed command logs its error and output once. At most
// budget::kCommandsAtOnce commands run at once; a POST that finds them all running waits, and
// when one ends, every POST waiting then shares one new command. Any other method is logged and
// answered 405 with "Allow: POST" and an empty body. Reads nothing of the request but its method.
// Starts the status line systemd shows for the service (systemctl status): where it listens, the
// reloads answered and failed since it started, and the last failure's time and error. Kept
// current as commands end, at most once a second.
void StartStatus(const std::string& listeningOn);

boost::asio::awaitable<void> ZorvikBroker(httpserver::ResponseWriter& w,
                                          const httpserver::Request& r);
