#include "upstream/transfer.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <utility>
#include <strings.h>

#include "upstream/engine.hpp"
#include "upstream/failure.hpp"

namespace qf::client {

namespace {

// Headers curl would add on its own and that would change the request; an
// empty "Name:" line removes them unless the caller gave its own.
constexpr std::string_view kExpect = "Expect";
constexpr std::string_view kSuppressedDefaults[] = {"Content-Type", kExpect, "Accept"};
// curl asks for "100-continue" only for bodies over this size: below it,
// nothing is there to remove (and every header is scanned on each request).
constexpr std::size_t kExpectThreshold = 1024 * 1024;
constexpr long kKeepAliveIntervalSecs = 15;
constexpr const char* kAllowedProtocols = "http,https";
// curl copies a large body through its upload buffer (64 KiB by default), one
// send per buffer: a buffer as large as the body (up to curl's limit) sends a
// long conversation in one go. The buffer lives only while the transfer does.
constexpr std::size_t kDefaultUploadBuffer = 64 * 1024;
constexpr std::size_t kMaxUploadBuffer = 2 * 1024 * 1024;

bool has_header(const net::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

bool is_tls(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  return url.size() >= kScheme.size() && ::strncasecmp(url.data(), kScheme.data(), kScheme.size()) == 0;
}

// "scheme://authority" of an absolute URL.
std::string_view origin_of(std::string_view url) {
  auto authority = url.find("//");
  if (authority == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", authority + 2));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

Transfer::Transfer(std::shared_ptr<Engine> engine, const Settings& settings, Request request)
    : engine_(std::move(engine)), settings_(settings), request_(std::move(request)) {
  if (is_tls(request_.url)) tls_origin_ = std::string(origin_of(request_.url));
}

Transfer::~Transfer() {
  leave_gate();
  if (waiter_ && slot_.is_connected()) slot_.clear();
  engine_->remove(*this);
  engine_->release_easy(easy_);
  if (header_list_) curl_slist_free_all(header_list_);
}

curl_slist* Transfer::build_header_list() {
  curl_slist* list = nullptr;
  std::string line;  // one buffer for every line: curl copies each
  auto append = [&list, &line] {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
    return next != nullptr;
  };
  for (const auto& h : request_.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    line.assign(h.name);
    if (h.value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += h.value;
    }
    if (!append()) return list;
  }
  const std::size_t body_size = request_.body ? request_.body->size() : 0;
  for (auto name : kSuppressedDefaults) {
    if (name == kExpect && body_size <= kExpectThreshold) continue;
    if (has_header(request_.headers, name)) continue;
    line.assign(name);
    line += ':';
    append();
  }
  return list;
}

std::optional<Failure> Transfer::start() {
  easy_ = engine_->acquire_easy();
  if (!easy_) return setup_failure(request_.url, "curl_easy_init failed");
  header_list_ = build_header_list();

  auto* e = easy_;
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  if (CURLU* parsed = engine_->parsed_url(request_.url)) {
    curl_easy_setopt(e, CURLOPT_CURLU, parsed);
  } else {
    curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file.c_str());
  // HTTP/2 when a TLS upstream offers it (see OriginGate); cleartext
  // upstreams speak HTTP/1.1.
  if (!tls_origin_.empty()) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count() * 1000));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count() * 1000));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.keepalive_idle.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSecs);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_timeout.count()));
  if (request_.receive_buffer != 0) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request_.receive_buffer));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, engine_.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, engine_.get());

  const std::string& method = request_.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !request_.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (request_.body || method == "POST") {
      // An explicit size keeps binary bodies whole; curl does not copy them.
      const char* data = request_.body ? request_.body->data() : "";
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body ? request_.body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
      if (request_.body && request_.body->size() > kDefaultUploadBuffer) {
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::min(request_.body->size(), kMaxUploadBuffer)));
      }
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (CURLMcode rc = engine_->add(*this, settings_.idle_timeout); rc != CURLM_OK) {
    return setup_failure(request_.url, curl_multi_strerror(rc));
  }
  return std::nullopt;
}

int Transfer::on_prereq(void* self_ptr, char*, char*, int, int) {
  auto* self = static_cast<Transfer*>(self_ptr);
  self->connected_ = true;
  if (self->admitted_) {
    self->engine_->gate().connected(self->tls_origin_, self->probe_);
    self->probe_ = false;
  }
  return CURL_PREREQFUNC_OK;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
  return size * count;
}

void Transfer::header_line(std::string_view line) {
  if (head_done_) return;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx one before it is forgotten.
    headers_.clear();
    auto space = line.find(' ');
    status_ = 0;
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status_);
    }
    return;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    if (status_ >= 200 || status_ == 101) {
      head_done_ = true;
      release_sent_body();
      wake();
    }
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
    headers_.back().value += ' ';
    headers_.back().value += content;
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers_.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (self->buffer_.size() >= kMaxBuffered) {
    // Not consumed: curl keeps the bytes and hands them over again on resume.
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->head_done_ = true;
  self->buffer_.append(data, size * count);
  self->wake();
  return size * count;
}

// A streamed answer may last minutes; the request body is not needed once it
// is all out and an answer has begun (curl only re-sends before that).
void Transfer::release_sent_body() {
  if (!request_.body || request_.body->empty()) return;
  curl_off_t sent = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return;
  if (sent != static_cast<curl_off_t>(request_.body->size())) return;
  request_.body.reset();
}

std::string Transfer::take_body_bytes() {
  std::string bytes = std::move(buffer_);
  buffer_.clear();
  if (paused_ && in_multi_) {
    // Resuming may deliver the held bytes at once, into on_write.
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  return bytes;
}

void Transfer::leave_gate() {
  if (!admitted_) return;
  admitted_ = false;
  auto end = OriginGate::End::Normal;
  if (probe_) end = finished_ && !dropped_ ? OriginGate::End::ProbeFailed : OriginGate::End::ProbeAbandoned;
  engine_->gate().ended(tls_origin_, end);
}

void Transfer::drop() {
  if (finished_) return;  // on_done has left the gate
  dropped_ = true;
  finished_ = true;
  result_ = CURLE_ABORTED_BY_CALLBACK;
  leave_gate();
  engine_->remove(*this);
}

void Transfer::on_done(CURLcode result) {
  finished_ = true;
  result_ = result;
  leave_gate();
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error_);
  wake();
}

void Transfer::wake(boost::system::error_code ec) {
  if (!waiter_) return;
  auto handler = std::move(*waiter_);
  waiter_.reset();
  // The slot may be the one calling us: detach it only when completing.
  auto slot = std::exchange(slot_, {});
  // Completing through the loop keeps the awaiting coroutine out of curl's callbacks.
  boost::asio::post(engine_->context(), [handler = std::move(handler), slot, ec]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
}

std::optional<Transfer::Waiter> Transfer::take_waiter() {
  if (waiter_ && slot_.is_connected()) slot_.clear();
  slot_ = {};
  return std::exchange(waiter_, std::nullopt);
}

Failure Transfer::failure() const {
  return make_failure(FailureFacts{
      .code = result_,
      .head_done = head_done_,
      .connected = connected_,
      .url = request_.url,
      .detail = error_buffer_,
      .os_error = os_error_,
  });
}

}  // namespace qf::client
