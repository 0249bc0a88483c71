// The service's one request handler: a POST reloads the configured zone through nsd-control.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "handler.hpp"

// The configuration, written once at start-up before the listener opens, then only read.
extern config::BrokerConfig brokerConfig;

// POST runs "sh -c 'nsd-control reload ZONE'" and answers 200 "Zone Reloaded" when it exits 0,
// else logs the error and the command's output and answers 500 "Zone Not Reloaded". Any other
// method is logged and answered 405 with "Allow: POST" and an empty body. Reads nothing of the
// request but its method.
boost::asio::awaitable<void> ZorvikBroker(httpserver::ResponseWriter& w,
                                          const httpserver::Request& r);
