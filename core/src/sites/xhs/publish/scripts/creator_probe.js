// The creator page as the publishing steps see it: who is signed in, the
// editor's fields, the selected upload files (hashed here, in the page), the
// visible upload previews, and whether the page is a login wall or the
// publication-success page. Every key is always present.
async () => {
  const pageText = ((document.body && document.body.innerText) || "").replace(/\s+/g, " ").trim();
  const isVisible = (element) => {
    const box = element.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    const style = getComputedStyle(element);
    return style.display !== "none" && style.visibility !== "hidden";
  };
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");

  const titleInput =
    Array.from(document.querySelectorAll("input, textarea")).find((element) =>
      (element.getAttribute("placeholder") || "").includes("标题")) || null;
  const editor =
    Array.from(document.querySelectorAll('[contenteditable="true"]')).find((element) =>
      element.classList.contains("ProseMirror")) || null;

  // The header reads "创作服务平台 <name> 发布笔记" at the very top of the page.
  const header = pageText.match(/^创作服务平台\s+(.+?)\s+发布笔记(?:\s|$)/);
  const actor = header ? header[1].trim() : "";

  let actorAvatar = "";
  const avatar = document.querySelector("img.user_avatar");
  if (avatar) {
    // The resolved src attribute: currentSrc stays empty until the image is
    // chosen for loading, so reading it first gave answers that depended on
    // how far the page had loaded.
    const source = avatar.src || avatar.currentSrc || "";
    try {
      const address = new URL(source);
      actorAvatar = address.origin + address.pathname;
    } catch (error) {
      actorAvatar = source;
    }
  }

  const imageInput = document.querySelector("input[type='file'][accept*='.jpg']");
  // The signature the prepare step bound in this page load wins over what the
  // input holds now: the editor may empty or replace its input.
  const bound = globalThis.__norvaXhsUploadBinding;
  let fileSignature = [];
  if (bound !== undefined && bound !== null) {
    fileSignature = bound;
  } else if (imageInput && imageInput.files) {
    for (const file of Array.from(imageInput.files)) {
      const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
      fileSignature.push({ name: file.name, bytes: file.size, mime: file.type, sha256: hex(digest) });
    }
  }

  const count = pageText.match(/图片编辑\s+(\d+)\s*\/\s*18/);
  const mediaSignature = Array.from(document.querySelectorAll("img"))
    .filter((image) => {
      if (image.classList.contains("user_avatar") || !isVisible(image)) return false;
      const box = image.getBoundingClientRect();
      return box.top >= 70 && box.top < 450 && box.width >= 48 && box.height >= 48;
    })
    .map((image) => {
      const box = image.getBoundingClientRect();
      return {
        // Resolved src first, for the same reason as the avatar: the
        // signature is compared across reads and must not change as
        // images load.
        src: image.src || image.currentSrc || "",
        x: Math.round(box.left),
        y: Math.round(box.top),
        width: Math.round(box.width),
        height: Math.round(box.height),
      };
    })
    .sort((a, b) => a.y - b.y || a.x - b.x);

  return {
    url: location.href,
    body_excerpt: pageText.slice(0, 8000),
    actor,
    actor_avatar: actorAvatar,
    title: titleInput ? titleInput.value : "",
    text: editor ? (editor.innerText || editor.textContent || "").trim() : "",
    editor_ready: Boolean(titleInput && editor),
    image_input_ready: Boolean(imageInput),
    media_count: count ? Number(count[1]) : 0,
    file_signature: fileSignature,
    media_signature: mediaSignature,
    published: location.pathname === "/publish/success" || location.search.includes("published=true"),
    login_required: (pageText.includes("登录") || pageText.includes("扫码登录")) && !header,
  };
}
