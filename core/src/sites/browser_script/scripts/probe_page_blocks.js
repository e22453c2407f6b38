// Signs that the page blocks the visitor: a visible captcha, or rate-limit
// and security-verification phrases in the first 50000 characters of text.
() => {
  const body = document.body ? String(document.body.innerText || "").slice(0, 50000) : "";
  const visible = (el) => {
    const style = getComputedStyle(el);
    if (style.display === "none" || style.visibility === "hidden" || !(Number(style.opacity || 1) > 0)) return false;
    const rect = el.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0;
  };
  const mentions = (el, name) => String(el.getAttribute(name) || "").toLowerCase().includes("captcha");
  let captchaNode = null;
  for (const el of document.querySelectorAll("*")) {
    const tag = el.tagName.toLowerCase();
    const candidate = (tag === "iframe" && (mentions(el, "src") || mentions(el, "title"))) ||
                      mentions(el, "class") || mentions(el, "id");
    if (candidate && visible(el)) {
      captchaNode = el;
      break;
    }
  }
  return {
    captcha_required: captchaNode !== null ||
      /请完成.{0,12}验证|拖动.{0,12}滑块|点击.{0,12}验证|verify you are human|\bcaptcha\b/i.test(body),
    rate_limited: /访问过于频繁|操作过于频繁|操作频繁|请求频繁|稍后再试|too many requests|rate[ -]?limit|frequent requests/i.test(body),
    security_verification: /安全验证|风险验证|异常访问|unusual traffic|security verification/i.test(body),
  };
}
