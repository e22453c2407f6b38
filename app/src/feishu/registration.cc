#include "feishu/registration.h"

#include <zlib.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::feishu {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConnectCancelled = "已取消连接飞书";

std::optional<std::string> reply_text(const json::Json& reply, const char* key) {
  const auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error(fmt::format("invalid type for \"{}\": expected a string", key));
  return it->get<std::string>();
}

std::optional<std::uint64_t> reply_seconds(const json::Json& reply, const char* key) {
  const auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned()) {
    throw Error(fmt::format("invalid value for \"{}\": expected a non-negative integer", key));
  }
  return it->get<std::uint64_t>();
}

bool is_reserved_creation_key(std::string_view key) {
  for (std::string_view reserved : {"tp", "from", "name", "desc", "source", "avatar", "addons", "createOnly"}) {
    if (key == reserved) return true;
  }
  return false;
}

std::string form_encode_component(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

FormPairs registration_begin_form() {
  return {{"action", "begin"}, {"archetype", "PersonalAgent"}, {"auth_method", "client_secret"},
          {"request_user_info", "open_id"}};
}

FormPairs registration_poll_form(const std::string& device_code) {
  return {{"action", "poll"}, {"device_code", device_code}};
}

AppRegistrationResponse parse_app_registration_response(const std::string& body) {
  const json::Json reply = json::parse_strict(body);
  if (!reply.is_object()) throw Error("invalid type: expected a JSON object");
  AppRegistrationResponse out;
  out.device_code = reply_text(reply, "device_code");
  out.verification_uri_complete = reply_text(reply, "verification_uri_complete");
  out.interval = reply_seconds(reply, "interval");
  out.expires_in = reply_seconds(reply, "expires_in");
  out.client_id = reply_text(reply, "client_id");
  out.client_secret = reply_text(reply, "client_secret");
  if (const auto it = reply.find("user_info"); it != reply.end() && !it->is_null()) {
    if (!it->is_object()) throw Error("invalid type for \"user_info\": expected an object");
    out.user_info = AppRegistrationUserInfo{reply_text(*it, "tenant_brand")};
  }
  out.error = reply_text(reply, "error");
  out.error_description = reply_text(reply, "error_description");
  return out;
}

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode_component(key);
    out += '=';
    out += form_encode_component(value);
  }
  return out;
}

bool wait_for_connect_cancel(const std::atomic<std::uint64_t>& counter, std::uint64_t generation,
                             std::stop_token stop) {
  while (counter.load() == generation) {
    if (!sleep_for(100ms, stop)) return false;
  }
  return true;
}

AppRegistrationResponse register_feishu_app(const std::string& endpoint, const FormPairs& form,
                                            const std::atomic<std::uint64_t>& counter, std::uint64_t generation,
                                            std::stop_token stop) {
  if (counter.load() != generation) throw Error(std::string(kConnectCancelled));
  // The request listens to one stop source, which the application's end and
  // the flow's cancellation watcher both fire.
  std::stop_source request_stop;
  std::atomic<bool> flow_cancelled{false};
  std::stop_callback forward(stop, [&] { request_stop.request_stop(); });
  std::jthread watcher([&](std::stop_token watcher_stop) {
    if (wait_for_connect_cancel(counter, generation, watcher_stop)) {
      flow_cancelled = true;
      request_stop.request_stop();
    }
  });
  http::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_urlencode(form);
  // The service may take its time; the user ends a stalled request by
  // cancelling the flow.
  request.timeout = std::chrono::hours(24);
  request.web_only = true;
  http::Response response;
  try {
    response = http::perform(request, request_stop.get_token());
  } catch (const Cancelled&) {
    if (flow_cancelled) throw Error(std::string(kConnectCancelled));
    throw;
  } catch (const Error& e) {
    throw Error(fmt::format("无法连接飞书应用注册服务：{}", e.what()));
  }
  watcher.request_stop();
  watcher.join();
  if (flow_cancelled) throw Error(std::string(kConnectCancelled));
  try {
    return parse_app_registration_response(unicode::to_valid_utf8(response.body));
  } catch (const Error& e) {
    throw Error(fmt::format("无法解析飞书应用注册响应（HTTP {}）：{}", response.status, e.what()));
  }
}

std::string feishu_app_creation_preset() {
  nlohmann::json scopes = nlohmann::json::array();
  for (const std::string& scope : text::split(kFeishuConnectorScopes, " ")) {
    if (!scope.empty()) scopes.push_back(scope);
  }
  return R"({"preset":false,"scopes":{"user":)" + scopes.dump() + "}}";
}

std::string gzip_compress(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Error("gzip: cannot start the compressor");
  }
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&stream, &header);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw Error("gzip: compression failed");
  out.resize(written);
  return out;
}

std::string gzip_decompress(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw Error("gzip: cannot start the decompressor");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) throw Error("gzip: invalid data");
  return out;
}

std::string feishu_app_creation_link(const std::string& confirmation_link, const FeishuEndpoints& endpoints) {
  url::ParseResult parsed = url::parse_with_reason(confirmation_link);
  if (!parsed.url) throw Error(fmt::format("飞书应用创建链接无效：{}", parsed.error));
  url::Url link = std::move(*parsed.url);
  if (!link.host || (*link.host != endpoints.feishu_open_host && *link.host != endpoints.lark_open_host)) {
    throw Error("飞书应用创建链接来自未知域名");
  }
  FormPairs pairs;
  if (link.query) {
    for (const std::string& part : text::split(*link.query, "&")) {
      if (part.empty()) continue;
      const auto eq = part.find('=');
      std::string key = url::form_decode(std::string_view(part).substr(0, eq));
      std::string value = eq == std::string::npos ? std::string() : url::form_decode(std::string_view(part).substr(eq + 1));
      if (is_reserved_creation_key(key)) continue;
      pairs.emplace_back(std::move(key), std::move(value));
    }
  }
  pairs.emplace_back("from", "sdk");
  pairs.emplace_back("source", "node-sdk/norva");
  pairs.emplace_back("tp", "sdk");
  pairs.emplace_back("name", "{user}的实习生norva");
  pairs.emplace_back("desc", "由 norva 创建，用于将研究总结导出为飞书文档并发送到群聊。");
  pairs.emplace_back("addons", crypto::base64url_encode(gzip_compress(feishu_app_creation_preset())));
  pairs.emplace_back("createOnly", "true");
  link.query = form_urlencode(pairs);
  return link.href();
}

}  // namespace norva::feishu
