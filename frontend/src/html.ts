// Every piece of data placed into markup passes through here.
const replacements: Record<string, string> = {
  '<': '&lt;',
  '>': '&gt;',
  '&': '&amp;',
  '"': '&quot;',
  "'": '&#39;',
};

export function escapeHtml(value: unknown): string {
  return String(value ?? '').replace(/[<>&"']/g, (c) => replacements[c]);
}
