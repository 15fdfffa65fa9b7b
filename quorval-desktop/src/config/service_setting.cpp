#include "config/service_setting.h"

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/private_file.h"
#include "core/tls.h"
#include "core/url.h"

namespace quorval::config {
namespace {

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost";
}

bool in_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view option) {
  std::optional<std::string> value;
  // The last one given wins, as with most programs.
  for (const auto& arg : args) {
    if (arg.starts_with(option)) value = arg.substr(option.size());
  }
  return value;
}

// Why a file is not read, without repeating its path.
std::string file_problem(const core::StateFileProblem& problem, std::size_t cap) {
  using Kind = core::StateFileProblem::Kind;
  switch (problem.kind) {
    case Kind::link:
      return "it is a link";
    case Kind::too_large:
      return "it is larger than " + std::to_string(cap) + " bytes";
    case Kind::empty:
      return "it is empty";
    case Kind::untrusted:
      return "it must be owned by this user (or root) and writable by no one else";
    case Kind::unreadable:
      break;
  }
  return "it cannot be read";
}

}  // namespace

std::string quoted_for_log(std::string_view text) {
  // As a JSON string: a line break or escape in a given text cannot start a line of its own in the log.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<ServiceAddress, std::string> check_service_address(std::string_view text,
                                                                 std::string_view product_domain) {
  const std::string given = trimmed(text);
  auto refused = [&](std::string_view why) {
    return std::unexpected("The service address " + quoted_for_log(given) +
                           " is not used: " + std::string(why) + "; the built-in address stays.");
  };
  auto url = core::Url::parse(given);
  if (!url || !url->has_host()) return refused("it is not an absolute address");
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment())
    return refused("it may not carry a user name, password, query or fragment");
  if (url->path() != "/" && !url->path().empty()) return refused("it may not carry a path");
  const bool loopback = is_loopback_host(url->host());
  if (url->scheme() == "http") {
    if (!loopback) return refused("plain http is allowed only for 127.0.0.1 or localhost");
  } else if (url->scheme() != "https") {
    return refused("only https (or http on 127.0.0.1 or localhost) is allowed");
  } else if (!loopback && !in_domain(url->host(), product_domain)) {
    return refused("a service off this computer must be on " + std::string(product_domain));
  }
  // "localhost" may resolve to [::1] first, where another user can listen on the same port: the
  // program and its pages alike use the literal address the loopback service listens on.
  std::string base =
      url->scheme() + "://" + (url->host() == "localhost" ? std::string(kLoopbackLiteral) : url->host());
  if (url->port()) base += ":" + std::to_string(*url->port());
  return ServiceAddress{std::move(base), loopback};
}

ServiceRequest service_request(const std::vector<std::string>& args,
                               const std::optional<std::filesystem::path>& settings_file,
                               std::vector<std::string>& problems) {
  ServiceRequest request{option_value(args, kServiceAddressOption), option_value(args, kServiceCaOption)};
  if (request.address || !settings_file) return request;

  auto text = core::read_state_file(*settings_file, kSettingsFileCap);
  if (!text) {
    problems.push_back("The settings file " + settings_file->string() +
                       " is ignored: " + file_problem(text.error(), kSettingsFileCap) + ".");
    return request;
  }
  if (!*text) return request;
  // The file holds two texts under named keys: nothing nests.
  auto parsed = core::parse_json(**text, {.max_depth = 8});
  if (!parsed) {
    problems.push_back("The settings file " + settings_file->string() +
                       " is ignored: it is not valid JSON (" + parsed.error().message + ").");
    return request;
  }
  const core::JsonValue& doc = *parsed;
  if (!doc.is_object()) {
    problems.push_back("The settings file " + settings_file->string() +
                       " is not a JSON object and is ignored.");
    return request;
  }
  auto string_key = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = doc.find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      problems.push_back("The settings key \"" + std::string(key) + "\" is not a text and is ignored.");
      return std::nullopt;
    }
    return v->as_string();
  };
  request.address = string_key(kServiceAddressKey);
  if (!request.ca_file) request.ca_file = string_key(kServiceCaKey);
  return request;
}

Settings apply_service_request(Settings settings, const ServiceRequest& request,
                               std::vector<std::string>& problems) {
  if (!request.address) {
    if (request.ca_file)
      problems.push_back("The service's certificate authority is not used: no service address is set.");
    return settings;
  }
  auto address = check_service_address(*request.address, settings.product_domain);
  if (!address) {
    problems.push_back(address.error());
    return settings;
  }
  settings.service_base_url = address->base_url;
  settings.service_is_loopback = address->loopback;
  if (!request.ca_file) return settings;

  const std::filesystem::path file(*request.ca_file);
  auto reject_ca = [&](std::string_view why) {
    problems.push_back("The certificate authority file " + quoted_for_log(file.string()) +
                       " is not used: " + std::string(why) + ".");
    return settings;
  };
  // A private authority could vouch for any site; it is accepted only for a service on this
  // computer, where it is a stand-in's, never for the real service.
  if (!address->loopback) return reject_ca("an extra authority is allowed only for 127.0.0.1 or localhost");
  if (!file.is_absolute()) return reject_ca("its path must be absolute");
  // An authority decides whom the program trusts with its token: a file that another user owns or
  // may write is not one the user chose.
  auto pem = core::read_state_file(file, kServiceCaCap, /*ours=*/false, /*trusted_owner=*/true);
  if (!pem) return reject_ca(file_problem(pem.error(), kServiceCaCap));
  if (!*pem || (*pem)->empty()) return reject_ca("it is missing or empty");
  // Parsed once here so a bad file is named at start rather than at the first connection.
  auto probe = core::make_tls_client_context(core::TlsOptions{false, **pem});
  if (!probe) return reject_ca("it holds no PEM certificate");
  settings.service_ca_pem = std::move(**pem);
  return settings;
}

std::string websocket_base(std::string_view base_url) {
  if (base_url.starts_with("http")) return "ws" + std::string(base_url.substr(4));
  return std::string(base_url);
}

std::string page_service_json(const Settings& settings) {
  const std::string ws = websocket_base(settings.service_base_url);
  nlohmann::ordered_json page = {{"apiBaseUrl", settings.service_base_url + "/api/v1"},
                                 {"wsBaseUrl", ws + "/api/v1"}};
  if (settings.service_is_loopback) page["listenUrl"] = ws + "/v1/listen";
  return page.dump();
}

}  // namespace quorval::config
