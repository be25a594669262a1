/*
 * Turns an error kind and its payload into a display line, a debug form, a cause list, an HTTP
 * status and a JSON body. The factories settle the payload at creation and keep wrapped details
 * beside it; the accessors look the kind up in one table when called. message() supplies the text
 * of json_body(), while causes() leaves that message out so that error_chain() can join the two.
 * json_quote() makes the escaped strings for the body.
 */
#include "error/error.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "error/text_util.hpp"

namespace qf {

namespace {

// The views point at string literals, so code() can return one after the entry itself is gone.
struct KindInfo {
  std::string_view name;
  std::string_view prefix;  // the message template without its trailing "{}"
  unsigned status;
  std::string_view code;
};

// The one table behind message(), debug(), status() and code(). It has no default label, so a
// compiler that checks switches over enums can report a new kind without an entry.
KindInfo info(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Config:
      return {"Config", "Configuration error: ", 500, "CONFIG_ERROR"};
    case ErrorKind::Http:
      return {"Http", "HTTP request error: ", 502, "HTTP_ERROR"};
    case ErrorKind::Json:
      return {"Json", "JSON error: ", 400, "JSON_ERROR"};
    case ErrorKind::Llm:
      return {"Llm", "LLM inference error: ", 502, "LLM_ERROR"};
    case ErrorKind::Intent:
      return {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"};
    case ErrorKind::Image:
      return {"Image", "Image processing error: ", 422, "IMAGE_ERROR"};
    case ErrorKind::Io:
      return {"Io", "IO error: ", 500, "IO_ERROR"};
    case ErrorKind::Timeout:
      return {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"};
    case ErrorKind::InvalidRequest:
      return {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"};
    case ErrorKind::Upstream:
      return {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"};
    case ErrorKind::Unauthorized:
      return {"Unauthorized", "Unauthorized: ", 401, "UNAUTHORIZED"};
    case ErrorKind::Routing:
      return {"Routing", "Routing error: ", 500, "ROUTING_ERROR"};
    case ErrorKind::ToolExecution:
      return {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"};
  }
  return {"Unknown", "", 500, "INTERNAL_ERROR"};
}

// Categories compare equal by address; the name test also accepts a separate category object that
// calls itself "system" or "generic".
bool is_os_error(const std::error_code& ec) {
  const std::string_view category = ec.category().name();
  return ec.category() == std::system_category() || ec.category() == std::generic_category() ||
         category == "system" || category == "generic";
}

// A readable name for an errno value, in the style of the I/O error kinds.
std::string_view os_error_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    // On Linux EWOULDBLOCK has the same value, so a case of its own would not compile.
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace

// The payload is the full configuration message, so message() shows both prefixes: "Configuration
// error: Invalid configuration: ...". It must be built before e is moved into config_.
Error Error::config(ConfigError e) {
  Error error(ErrorKind::Config, e.message());
  error.config_ = std::move(e);
  return error;
}

Error Error::http(std::string message, std::vector<std::string> causes) {
  Error error(ErrorKind::Http, std::move(message));
  error.causes_ = std::move(causes);
  return error;
}

Error Error::json(std::string message) { return Error(ErrorKind::Json, std::move(message)); }

// An OS code gets the text with its number; another category, such as a library's, gives only its
// own message. The code is kept either way, because debug() picks its form from it.
Error Error::io(std::error_code ec) {
  Error error(ErrorKind::Io, is_os_error(ec) ? os_error_text(ec.value()) : ec.message());
  error.io_code_ = ec;
  return error;
}

Error Error::io(std::string message) { return Error(ErrorKind::Io, std::move(message)); }

Error Error::text(ErrorKind kind, std::string payload) { return Error(kind, std::move(payload)); }

std::string Error::message() const {
  std::string out(info(kind_).prefix);
  out += payload_;
  return out;
}

// Config nests the wrapped error's debug form, Http lists its causes, and Io shows either an OS
// code or a custom text. The remaining kinds give name("payload").
std::string Error::debug() const {
  const std::string_view name = info(kind_).name;
  switch (kind_) {
    case ErrorKind::Config:
      // config_ is empty when the error was made through text(); the general form at the end then
      // applies.
      if (config_) return fmt::format("{}({})", name, config_->debug());
      break;
    case ErrorKind::Http: {
      std::string causes;
      for (const std::string& cause : causes_) {
        // Works for an empty first cause too, since quoted() yields at least the two quote
        // characters.
        if (!causes.empty()) causes += ", ";
        causes += quoted(cause);
      }
      return fmt::format("{}(Error {{ message: {}, causes: [{}] }})", name, quoted(payload_), causes);
    }
    case ErrorKind::Io:
      if (io_code_ && is_os_error(*io_code_)) {
        // The message is fetched from the category again because payload_ already ends in "(os
        // error N)", which would repeat the code.
        return fmt::format("{}(Os {{ code: {}, kind: {}, message: {} }})", name, io_code_->value(),
                           os_error_kind(io_code_->value()), quoted(io_code_->category().message(io_code_->value())));
      }
      return fmt::format("{}(Custom {{ kind: Other, error: {} }})", name, quoted(payload_));
    default:
      break;
  }
  return fmt::format("{}({})", name, quoted(payload_));
}

// The wrapping kinds start with payload_, the wrapped error's own message. Text kinds return an
// empty list, as their payload wraps nothing further.
std::vector<std::string> Error::causes() const {
  switch (kind_) {
    case ErrorKind::Config: {
      std::vector<std::string> out{payload_};
      // A read or parse failure carries the underlying error as its own cause.
      if (config_ && (config_->kind() == ConfigError::Kind::FileRead || config_->kind() == ConfigError::Kind::Parse)) {
        // A Parse failure with payload "bad indent" gives two entries: "Failed to parse
        // configuration: bad indent", then "bad indent".
        out.push_back(config_->payload());
      }
      return out;
    }
    case ErrorKind::Http: {
      std::vector<std::string> out{payload_};
      out.insert(out.end(), causes_.begin(), causes_.end());
      return out;
    }
    case ErrorKind::Json:
    case ErrorKind::Io:
      return {payload_};
    default:
      return {};
  }
}

unsigned Error::status() const { return info(kind_).status; }

std::string_view Error::code() const { return info(kind_).code; }

std::string Error::json_body() const {
  // Doubled braces are fmt's escape for literal ones. The two placeholders have no quotes around
  // them because json_quote() adds them.
  return fmt::format(R"({{"error":{{"code":{},"message":{}}}}})", json_quote(code()), json_quote(message()));
}

// With no causes the result is the message alone; "a" with causes "b" and "c" gives "a → b → c".
std::string error_chain(std::string_view message, const std::vector<std::string>& causes) {
  std::string out(message);
  for (const std::string& cause : causes) {
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // char may be signed: without the cast a byte such as 0xC3 would be negative and miss the
    // UTF-8 branch.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // UTF-8 is kept as is; a malformed byte becomes U+FFFD so the document stays valid.
      const std::size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        out += "\uFFFD";
        // Moves on by one byte only, so the next byte is judged afresh: a text cut off after E2 82
        // yields two replacement characters.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
    // Reached only by ASCII bytes; the UTF-8 branch advances i itself.
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace qf
