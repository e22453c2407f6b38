#pragma once

// URL parsing cases shared by the unit test (expected values written out) and
// the browser test (the same inputs checked against Chromium's own parser).
namespace norva::url::test_cases {

struct UrlCase {
  const char* input;
  const char* base;  // nullptr: parsed alone
  // Expected href, or nullptr when the input is not a valid URL.
  const char* href;
  const char* host;  // host[:port], as location.host
  const char* pathname;
  const char* search;
  const char* hash;
};

inline constexpr UrlCase kUrlCases[] = {
    {"https://example.com/a/b?c=d#e", nullptr, "https://example.com/a/b?c=d#e", "example.com", "/a/b", "?c=d", "#e"},
    {"HTTP://EXAMPLE.COM:80/Path", nullptr, "http://example.com/Path", "example.com", "/Path", "", ""},
    {"https://example.com:443", nullptr, "https://example.com/", "example.com", "/", "", ""},
    {"https://example.com:08443/x", nullptr, "https://example.com:8443/x", "example.com:8443", "/x", "", ""},
    {"http://example.com:/", nullptr, "http://example.com/", "example.com", "/", "", ""},
    {"ws://Example.com:80/chat", nullptr, "ws://example.com/chat", "example.com", "/chat", "", ""},
    {"\x01 \t https://example.com/ \n \x1f", nullptr, "https://example.com/", "example.com", "/", "", ""},
    {"https://exa\tmple.com/p\na\rth", nullptr, "https://example.com/path", "example.com", "/path", "", ""},
    {"https:\\\\example.com\\a\\b", nullptr, "https://example.com/a/b", "example.com", "/a/b", "", ""},
    {"https:example.com/x", nullptr, "https://example.com/x", "example.com", "/x", "", ""},
    {"https://example.com/a/./b/../c/.", nullptr, "https://example.com/a/c/", "example.com", "/a/c/", "", ""},
    {"https://example.com/a/%2e%2E/b/%2e", nullptr, "https://example.com/b/", "example.com", "/b/", "", ""},
    {"https://example.com/../../x", nullptr, "https://example.com/x", "example.com", "/x", "", ""},
    {"https://example.com/a b<>\"`{}|", nullptr, "https://example.com/a%20b%3C%3E%22%60%7B%7D|", "example.com",
     "/a%20b%3C%3E%22%60%7B%7D|", "", ""},
    {"https://example.com/?q=a b'\"<>`", nullptr, "https://example.com/?q=a%20b%27%22%3C%3E`", "example.com", "/",
     "?q=a%20b%27%22%3C%3E`", ""},
    {"https://example.com/#frag ment`<", nullptr, "https://example.com/#frag%20ment%60%3C", "example.com", "/", "",
     "#frag%20ment%60%3C"},
    {"https://example.com/%zz%41", nullptr, "https://example.com/%zz%41", "example.com", "/%zz%41", "", ""},
    {"https://example.com/中文?名=值#片", nullptr,
     "https://example.com/%E4%B8%AD%E6%96%87?%E5%90%8D=%E5%80%BC#%E7%89%87", "example.com", "/%E4%B8%AD%E6%96%87",
     "?%E5%90%8D=%E5%80%BC", "#%E7%89%87"},
    {"https://example.com/?#", nullptr, "https://example.com/?#", "example.com", "/", "", ""},
    {"https://user:pa ss@example.com/", nullptr, "https://user:pa%20ss@example.com/", "example.com", "/", "", ""},
    {"https://a@b@example.com/", nullptr, "https://a%40b@example.com/", "example.com", "/", "", ""},
    {"https://@example.com/", nullptr, "https://example.com/", "example.com", "/", "", ""},
    {"https://münchen.de/", nullptr, "https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de", "/", "", ""},
    {"https://xn--mnchen-3ya.DE/", nullptr, "https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de", "/", "", ""},
    {"https://ＥＸＡＭＰＬＥ.com/", nullptr, "https://example.com/", "example.com", "/", "", ""},
    {"https://EXAMPLE.com./", nullptr, "https://example.com./", "example.com.", "/", "", ""},
    {"https://ex_ample.com/", nullptr, "https://ex_ample.com/", "ex_ample.com", "/", "", ""},
    {"http://ex%41mple.com/", nullptr, "http://example.com/", "example.com", "/", "", ""},
    {"http://[::1]:8080/", nullptr, "http://[::1]:8080/", "[::1]:8080", "/", "", ""},
    {"http://[2001:DB8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", "/", "", ""},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", "/", "", ""},
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "127.0.0.1", "/", "", ""},
    {"http://2130706433/", nullptr, "http://127.0.0.1/", "127.0.0.1", "/", "", ""},
    {"http://0300.0250.0.1./", nullptr, "http://192.168.0.1/", "192.168.0.1", "/", "", ""},
    {"http://192.168.0.257/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://example.com:65536/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://example.com:8o/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://exa mple.com/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://exa<mple.com/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"https://", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"https://user@/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"relative/path", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"//example.org/x", "https://example.com/a", "https://example.org/x", "example.org", "/x", "", ""},
    {"../c?d", "https://example.com/a/b/e", "https://example.com/a/c?d", "example.com", "/a/c", "?d", ""},
    {"?q=1", "https://example.com/a/b#f", "https://example.com/a/b?q=1", "example.com", "/a/b", "?q=1", ""},
    {"#top", "https://example.com/a?x", "https://example.com/a?x#top", "example.com", "/a", "?x", "#top"},
    {"/abs", "https://example.com:8443/a/b", "https://example.com:8443/abs", "example.com:8443", "/abs", "", ""},
    {"", "https://example.com/a?b#c", "https://example.com/a?b", "example.com", "/a", "?b", ""},
    {"http:rel", "http://example.com/dir/file", "http://example.com/dir/rel", "example.com", "/dir/rel", "", ""},
    {"\\\\other.com\\x", "https://example.com/", "https://other.com/x", "other.com", "/x", "", ""},
    {"x", "mailto:a@b.c", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"mailto:Someone@Example.com?subject=hi there", nullptr, "mailto:Someone@Example.com?subject=hi%20there", "",
     "Someone@Example.com", "?subject=hi%20there", ""},
    {"javascript:alert(1)", nullptr, "javascript:alert(1)", "", "alert(1)", "", ""},
    {"data:text/plain,a b", nullptr, "data:text/plain,a b", "", "text/plain,a b", "", ""},
    {"file:///C:/Users/a/x.txt", nullptr, "file:///C:/Users/a/x.txt", "", "/C:/Users/a/x.txt", "", ""},
    {"file://localhost/etc/hosts", nullptr, "file:///etc/hosts", "", "/etc/hosts", "", ""},
    {"file:///tmp/a/../b", nullptr, "file:///tmp/b", "", "/tmp/b", "", ""},
    {"web+demo://host/a/../b", nullptr, "web+demo://host/b", "host", "/b", "", ""},
    {"foo://Host.EXAMPLE:99/x y", nullptr, "foo://Host.EXAMPLE:99/x%20y", "Host.EXAMPLE:99", "/x%20y", "", ""},
};

}  // namespace norva::url::test_cases
