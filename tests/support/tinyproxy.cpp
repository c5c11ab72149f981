#include "support/tinyproxy.hpp"

#include "support/proxy_rig.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvant::testing {

Tinyproxy::Tinyproxy(const std::filesystem::path& dir) : port_(free_port()), log_(dir / "tinyproxy.log") {
  const std::filesystem::path config = dir / "tinyproxy.conf";
  std::ofstream(config) << fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{}\"\nLogLevel Info\nMaxClients 64\n"
      "Allow 127.0.0.1\nDisableViaHeader Yes\nBasicAuth {} {}\n",
      port_, log_.string(), kTinyproxyUser, kTinyproxyPassword);
  process_ = std::make_unique<Process>(TINYPROXY_PROGRAM, std::vector<std::string>{"-d", "-c", config.string()},
                                       options_in(dir));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (log_text().find("Accepting connections") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("tinyproxy did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Tinyproxy::url(std::string_view password) const {
  return fmt::format("http://{}:{}@127.0.0.1:{}", kTinyproxyUser, password, port_);
}

std::string Tinyproxy::log_text() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quorvant::testing
