import { afterEach, describe, expect, it } from 'vitest';
import {
  formatCompactNumber,
  formatDateTime,
  formatDuration,
  formatTaskCount,
  formatUsage,
  getLanguage,
  getTimezone,
  humanBytes,
  loadLocalePreferences,
  localizeTaskError,
  setLanguage,
  setTimezone,
  translate,
} from '../../src/i18n';
import { textCatalogue } from '../../src/catalogue';

afterEach(() => {
  setLanguage('en');
  window.localStorage.clear();
});

describe('catalogue', () => {
  it('holds every key in both languages and fills placeholders in any order', () => {
    const keys = Object.keys(textCatalogue);
    expect(keys).toHaveLength(392);
    for (const key of keys) {
      expect(key).toMatch(/^[a-z]+\.[a-zA-Z.]+$/);
      expect(textCatalogue[key].en.length * textCatalogue[key].zh.length).toBeGreaterThan(0);
    }
    setLanguage('en');
    expect(translate('artifact.previewTableLimit', { columns: 80, rows: 500 })).toBe(
      'preview limited to 500 rows and 80 columns',
    );
    expect(translate('task.errorCode', { code: 'preflight_site' })).toBe('error code: preflight_site');
    setLanguage('zh');
    expect(translate('task.errorCode', { code: 'preflight_site' })).toBe('错误码：preflight_site');
  });

  it.each([
    ['fr', 'zh'],
    ['', 'zh'],
    [null, 'zh'],
    ['en', 'en'],
  ])('a stored language %j starts in %s', (stored, expected) => {
    if (stored !== null) window.localStorage.setItem('norva-language', stored);
    loadLocalePreferences();
    expect(getLanguage()).toBe(expected);
  });

  it('marks the document and forgets the zone on "system"', () => {
    setLanguage('zh');
    expect(document.documentElement.getAttribute('lang')).toBe('zh-CN');
    expect(document.documentElement.dataset.language).toBe('zh');
    setTimezone('Asia/Tokyo');
    expect(window.localStorage.getItem('norva-timezone')).toBe('Asia/Tokyo');
    setTimezone('system');
    expect(getTimezone()).toBe('system');
    expect(window.localStorage.getItem('norva-timezone')).toBeNull();
  });
});

describe('formatting', () => {
  // To the nearest, but a size past a whole unit never reads as that unit.
  it.each([
    [String(Math.round(2.441 * 2 ** 30)), '2.44 GiB'],
    [String(Math.round(2.446 * 2 ** 30)), '2.45 GiB'],
    ['2147500000', '2.01 GiB'],
    [String(2 ** 31), '2 GiB'],
    [String(Math.round(2.9999 * 2 ** 30)), '3 GiB'],
    ['540000000', '515 MiB'],
    [String(Math.round(12.34 * 2 ** 20)), '12.3 MiB'],
    ['1536', '1.5 KiB'],
  ])('%s bytes read %s', (bytes, shown) => {
    expect(humanBytes(bytes)).toBe(shown);
  });

  it.each([
    [1000, '1,000'],
    [1001, '1K'],
    [1234, '1.2K'],
    [1250, '1.3K'],
    [99_950, '100K'],
    [123_456, '123K'],
    [1_000_000, '1000K'],
    [1_500_000, '1.5M'],
  ])('compact %d is %s', (value, expected) => {
    expect(formatCompactNumber(value)).toBe(expected);
  });

  it.each([
    [[12_000, 800, 3_000, 0, 0.1289, 'USD'], 'in 12K / out 800 tokens · cache hit 3K (25.0%) · est. $0.12'],
    [[1000, 10, null, 0, 0.129, 'USD'], 'in 1,000 / out 10 tokens · est. $0.12'],
    [[0, 0, 0, 0, 0.5, ''], 'in 0 / out 0 tokens · cache hit 0'],
    [[10, 10, null, 2500, 1, 'XYZZY'], 'in 10 / out 10 tokens · cache write 2.5K · est. 1.00 XYZZY'],
  ] as const)('usage %j is %s', (args, expected) => {
    setLanguage('en');
    expect(formatUsage(...(args as unknown as Parameters<typeof formatUsage>))).toBe(expected);
  });

  it('writes usage and counts in Chinese', () => {
    setLanguage('zh');
    expect(formatUsage(1000, 2000)).toBe('输入 1,000 / 输出 2K tokens');
    expect(formatTaskCount(0)).toBe('0 个任务');
    setLanguage('en');
    expect([0, 1, 2].map(formatTaskCount)).toEqual(['0 tasks', '1 task', '2 tasks']);
  });

  it.each([
    [59_499, '59s'],
    [59_500, '1m 00s'],
    [185_000, '3m 05s'],
    [3_725_000, '1h 02m'],
    [-5, '0s'],
  ])('duration %d ms is %s', (ms, expected) => {
    expect(formatDuration(ms)).toBe(expected);
  });

  it('labels yesterday and older dates', () => {
    setLanguage('en');
    const lateLastNight = new Date();
    lateLastNight.setDate(lateLastNight.getDate() - 1);
    lateLastNight.setHours(23, 50, 0, 0);
    expect(formatDateTime(lateLastNight.getTime())).toMatch(/^yesterday 11:50\sPM$/);
    const lastYear = new Date(new Date().getFullYear() - 1, 2, 5, 9, 30);
    expect(formatDateTime(lastYear.getTime())).toMatch(new RegExp(`^Mar 5, ${lastYear.getFullYear()} 09:30\\sAM$`));
    expect(formatDateTime(0)).toBe('');
  });

  it('localises the known task texts only', () => {
    setLanguage('zh');
    expect(localizeTaskError('[task interrupted: app was closed before this task finished]')).toBe('应用在任务完成前已关闭。');
    expect(localizeTaskError('  Instagram_Login_Required ')).toContain('Instagram');
    expect(localizeTaskError('  other  ')).toBe('  other  ');
    expect(localizeTaskError('web_login_required')).toBe('web_login_required');
  });

  // One sentence for every site's login wait, naming the site, in both
  // languages; "instagram_login_required" is also what older tasks stored.
  it.each([
    ['xhs_login_required', '小红书', 'Xiaohongshu'],
    ['dy_login_required', '抖音', 'Douyin'],
    ['x_login_required', 'X', 'X'],
    ['instagram_login_required', 'Instagram', 'Instagram'],
    ['tiktok_login_required', 'TikTok', 'TikTok'],
    ['linkedin_login_required', 'LinkedIn', 'LinkedIn'],
  ])('%s asks the person to sign in to the site', (code, zh, en) => {
    setLanguage('zh');
    expect(localizeTaskError(code)).toBe(`当前 chrome 尚未登录 ${zh}。请在已连接的 chrome 中完成登录，登录后任务会继续。`);
    setLanguage('en');
    expect(localizeTaskError(code)).toBe(`${en} is signed out in the connected Chrome. Sign in there; the task goes on after you sign in.`);
  });
});
