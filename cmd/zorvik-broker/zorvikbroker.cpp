#include "zorvikbroker.hpp"

#include "logger.hpp"
#include "process.hpp"

config::BrokerConfig brokerConfig;

boost::asio::awaitable<void> ZorvikBroker(httpserver::ResponseWriter& w,
                                          const httpserver::Request& r) {
  if (r.Method() != "POST") {
    logger::Print("zorvik-broker: error: bad connect method: " + std::string(r.Method()));
    w.SetHeader("Allow", "POST");
    w.WriteHeader(405);
    co_return;
  }

  // The zone name goes to the shell as it stands: it is the operator's own configuration.
  std::vector<std::string> args{"sh", "-c", "nsd-control reload " + brokerConfig.ZoneName};
  std::string program = args.front();
  process::Result result = co_await process::Run(std::move(program), std::move(args));
  if (result.Err) {
    logger::Print("zorvik-broker: error: unable to execute nsd-control, error was: " +
                  result.Err->Message());
    // The output may be large: it is handed to the log, not copied.
    logger::Print("zorvik-broker: info: nsd-control output was: ", std::move(result.Output));
    w.WriteHeader(500);
    w.Write("Zone Not Reloaded");
    co_return;
  }
  w.WriteHeader(200);
  w.Write("Zone Reloaded");
}
