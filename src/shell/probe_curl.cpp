/*
 * Checks whether an HTTPS address answers as a vault by fetching it once with libcurl and sorting
 * the result into kVault, kNotVault or kUnreachable. on_header follows the status and the first
 * Content-Type of the final response head and aborts the transfer when that head's status is not
 * 200. on_body keeps the body up to kBodyCap bytes and then aborts too. probe_vault_at tells these
 * deliberate aborts apart from transport failures through the Exchange flags, then hands the
 * status, type and lossily decoded body to address::is_vault_page, optionally describing a TLS
 * failure.
 */
#include "shell/probe_curl.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "address/address.hpp"
#include "address/vault_page.hpp"
#include "text/utf8.hpp"

namespace pelmoran::probe {
namespace {

// 262,144 bytes is 256 KiB; any body past this is cut off before judging.
constexpr std::size_t kBodyCap = 262'144;

bool curl_ready() {
  // curl_global_init is not thread-safe before curl 7.84.
  static std::once_flag once;
  static bool ready = false;
  // A failed init is remembered, so every later probe returns kUnreachable without trying again.
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

struct Exchange {
  int status = 0;
  std::optional<std::string> content_type;
  // Set by the first Content-Type line of a head even when its value is rejected, so a later
  // duplicate can never take its place.
  bool content_type_seen = false;
  // Set once the final head ends; interim 1xx heads leave it false.
  bool head_done = false;
  // Set just before a callback aborts on purpose, so that the abort is not taken for a
  // transport failure.
  bool stopped_at_head = false;
  bool stopped_at_cap = false;
  std::string body;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

bool visible_ascii_or_tab(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// "HTTP/1.1 200 OK" and "HTTP/2 200": the three digits after the first space.
int parse_status(std::string_view line) {
  const auto space = line.find(' ');
  // For "HTTP/2 200" the space is at 6 and the size is 10, enough for three digits, giving 200;
  // "HTTP/1.1 20" is too short and gives 0, which the blank line then treats as non-200.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // Trailers arrive here too, after the body; they never count.
  if (ex.head_done) return length;
  const std::string_view line = trim(std::string_view(data, length), "\r\n");

  if (line.starts_with("HTTP/")) {
    // Each head, interim ones included, starts afresh.
    ex.status = parse_status(line);
    ex.content_type.reset();
    ex.content_type_seen = false;
    return length;
  }
  if (line.empty()) {
    // An interim head such as 100 ends with a blank line but is not the answer; the real head
    // follows.
    if (ex.status >= 100 && ex.status < 200) return length;
    ex.head_done = true;
    if (ex.status != 200) {
      ex.stopped_at_head = true;
      // Returning fewer bytes than given makes libcurl end with CURLE_WRITE_ERROR, which
      // probe_vault_at turns into kNotVault.
      return 0;
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || ex.content_type_seen) return length;
  if (iequals(line.substr(0, colon), "content-type")) {
    ex.content_type_seen = true;
    const std::string_view value = trim(line.substr(colon + 1), " \t");
    // A value with control or non-ASCII bytes leaves content_type empty.
    if (visible_ascii_or_tab(value)) ex.content_type.emplace(value);
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // Whole pieces are appended, so the body can pass the cap by up to one piece: 262,000 plus a
  // 1,000-byte piece gives 263,000, cut back to 262,144 later.
  if (ex.body.size() < kBodyCap) ex.body.append(data, length);
  if (ex.body.size() >= kBodyCap) {
    // Stop now rather than on the next piece: a server may stall right at the cap.
    ex.stopped_at_cap = true;
    // libcurl turns this into CURLE_WRITE_ERROR; stopped_at_cap lets the caller count it as a
    // normal end.
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

template <class T>
bool set(CURL* handle, CURLoption option, T value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

// The failures in which TLS, rather than the network, kept the page away.
std::string tls_failure_of(CURLcode result, const char* detail) {
  std::string what;
  switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
      what = "the certificate it answered with is not trusted";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      what = "the TLS handshake failed";
      break;
    case CURLE_SSL_CACERT_BADFILE:
      what = "the trusted certificates could not be read";
      break;
    default:
      return {};
  }
  std::string_view reason(detail);
  // An empty error buffer falls back to libcurl's generic text for the code.
  if (reason.empty()) reason = curl_easy_strerror(result);
  what += " (";
  // curl may quote what the server's certificate says: only printable ASCII reaches the line.
  for (const char c : trim(reason, " \r\n")) what += c >= 0x20 && c < 0x7F ? c : '?';
  what += ')';
  return what;
}

}  // namespace

ProbeOutcome probe_vault_at(std::string_view request_url, const ProbeOptions& options,
                            std::string* tls_failure) {
  // Cleared first, so a failure from an earlier call never remains for this one.
  if (tls_failure != nullptr) tls_failure->clear();
  if (!curl_ready()) return ProbeOutcome::kUnreachable;
  const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return ProbeOutcome::kUnreachable;
  CURL* h = handle.get();

  Exchange ex;
  char detail[CURL_ERROR_SIZE] = "";
  const std::string url(request_url);
  // The deadline's count is passed unchanged as the transfer's whole timeout in milliseconds.
  const long timeout_ms = static_cast<long>(options.deadline.count());
  // Proxies come from the environment through libcurl's own handling; nothing here overrides
  // them. Suppressing a tunnel's CONNECT head keeps it from being judged as the answer.
  bool built = set(h, CURLOPT_URL, url.c_str()) && set(h, CURLOPT_PROTOCOLS_STR, "https") &&
               set(h, CURLOPT_FOLLOWLOCATION, 0L) && set(h, CURLOPT_TIMEOUT_MS, timeout_ms) &&
               set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
               set(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
               set(h, CURLOPT_NOSIGNAL, 1L) && set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
               set(h, CURLOPT_HEADERFUNCTION, &on_header) && set(h, CURLOPT_HEADERDATA, &ex) &&
               set(h, CURLOPT_WRITEFUNCTION, &on_body) && set(h, CURLOPT_WRITEDATA, &ex) &&
               set(h, CURLOPT_ERRORBUFFER, detail);
  // An empty ca_file leaves libcurl's default trust store in place.
  if (built && !options.ca_file.empty()) built = set(h, CURLOPT_CAINFO, options.ca_file.c_str());
  // If any option is refused, no request is made and the address counts as unreachable.
  if (!built) return ProbeOutcome::kUnreachable;

  const CURLcode result = curl_easy_perform(h);
  if (tls_failure != nullptr) *tls_failure = tls_failure_of(result, detail);
  // Only a head-stop that actually ended the transfer counts as a clear non-vault answer.
  if (ex.stopped_at_head && result == CURLE_WRITE_ERROR) return ProbeOutcome::kNotVault;
  // Timeouts, TLS failures and any other error count as unreachable; only CURLE_OK or the cap's
  // own abort go on to judging.
  const bool clean_end = result == CURLE_OK || (ex.stopped_at_cap && result == CURLE_WRITE_ERROR);
  // A transfer that finished without a final head has no status to judge.
  if (!clean_end || !ex.head_done) return ProbeOutcome::kUnreachable;

  if (ex.body.size() > kBodyCap) ex.body.resize(kBodyCap);
  // Lossy decoding lets a body with invalid UTF-8 still be judged instead of failing.
  const std::string text = text::utf8_lossy(ex.body);
  return address::is_vault_page(ex.status, ex.content_type, text) ? ProbeOutcome::kVault
                                                                  : ProbeOutcome::kNotVault;
}

ProbeOutcome probe_vault(const url::Url& vault_url, const ProbeOptions& options) {
  // The probe fetches the app URL derived from the vault URL, not the vault URL itself, and
  // reports no TLS detail.
  return probe_vault_at(address::app_url(vault_url).href(), options);
}

}  // namespace pelmoran::probe
