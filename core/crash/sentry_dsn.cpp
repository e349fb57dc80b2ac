#include "core/crash/sentry_dsn.h"

#include <charconv>

namespace hesk::core {

namespace {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

// Host names and IP literals; anything that could end the authority or start a new part of
// the URL is refused.
bool is_host_char(char c) { return is_identifier_char(c) || c == '.'; }

// A prefix of plain segments: no empty, "." or ".." segment that a URL parser would fold away.
bool is_path_prefix(std::string_view prefix) {
  while (!prefix.empty()) {
    std::size_t next = prefix.find('/', 1);
    std::string_view segment = prefix.substr(1, next == std::string_view::npos ? next : next - 1);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      if (!is_host_char(c)) return false;
    }
    prefix = next == std::string_view::npos ? std::string_view() : prefix.substr(next);
  }
  return true;
}

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected("invalid crash-report DSN: " + std::string(why));
}

}  // namespace

std::string SentryDsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  url += path_prefix + "/api/" + project_id + "/envelope/";
  return url;
}

std::string SentryDsn::auth_header(std::string_view client_name) const {
  std::string value =
      "Sentry sentry_version=7, sentry_client=" + std::string(client_name) + ", sentry_key=" + public_key;
  if (secret_key) value += ", sentry_secret=" + *secret_key;
  return value;
}

support::Result<SentryDsn> parse_sentry_dsn(std::string_view text) {
  SentryDsn dsn;
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid("no scheme");
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return invalid("scheme is not http or https");
  std::string_view rest = text.substr(scheme_end + 3);

  std::size_t authority_end = rest.find('/');
  if (authority_end == std::string_view::npos) return invalid("no project");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);

  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return invalid("no key");
  std::string_view user_info = authority.substr(0, at);
  std::string_view host_port = authority.substr(at + 1);

  std::size_t colon = user_info.find(':');
  std::string_view key = user_info.substr(0, colon);
  if (!is_identifier(key)) return invalid("malformed key");
  dsn.public_key = std::string(key);
  if (colon != std::string_view::npos) {
    std::string_view secret = user_info.substr(colon + 1);
    if (!is_identifier(secret)) return invalid("malformed secret");
    dsn.secret_key = std::string(secret);
  }

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return invalid("unclosed address literal");
    host = host_port.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return invalid("malformed address literal");
    }
    if (host.size() == 2) return invalid("empty address literal");
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("malformed host");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    std::size_t port_colon = host_port.find(':');
    host = host_port.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      port_text = host_port.substr(port_colon + 1);
      has_port = true;
    }
    if (host.empty()) return invalid("no host");
    for (char c : host) {
      if (!is_host_char(c)) return invalid("malformed host");
    }
  }
  dsn.host = std::string(host);
  if (has_port) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return invalid("malformed port");
    }
    dsn.port = static_cast<std::uint16_t>(value);
  }

  // `path` starts with "/"; its last segment is the project.
  std::size_t last_slash = path.rfind('/');
  std::string_view prefix = path.substr(0, last_slash);
  std::string_view project = path.substr(last_slash + 1);
  if (!is_identifier(project)) return invalid("malformed project");
  if (!is_path_prefix(prefix)) return invalid("malformed path");
  dsn.path_prefix = std::string(prefix);
  dsn.project_id = std::string(project);
  return dsn;
}

}  // namespace hesk::core
