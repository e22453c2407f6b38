import { describe, expect, it } from 'vitest';
import { authErrorMessage, formatPhone, isValidPhone, maskPhone, normalizePhone } from '../../src/account';

describe('phone numbers', () => {
  it.each([
    ['+86 138-0000-0000', '13800000000', true],
    ['(138) 0000 0000', '13800000000', true],
    ['8613800000000', '13800000000', true],
    ['+86 238 0000 0000', '23800000000', false],
    ['1380000000', '1380000000', false],
    ['abc', 'abc', false],
  ])('%s normalises to %s (valid: %s)', (typed, normal, valid) => {
    expect(normalizePhone(typed)).toBe(normal);
    expect(isValidPhone(typed)).toBe(valid);
  });

  it('formats, masks, and leaves other lengths as typed', () => {
    expect(formatPhone('+86 13800000000')).toBe('+86 138 0000 0000');
    expect(maskPhone('13800000000')).toBe('138****0000');
    expect(formatPhone('12345')).toBe('12345');
    expect(maskPhone('12345')).toBe('12345');
  });
});

describe('sign-in errors', () => {
  // Google rows come first: any Google failure that is not one of the named
  // cases is a Google failure, even when it also says "expired" or "429".
  it.each([
    ['Google login is not configured', 'Google 登录暂未开通，请先使用手机号登录。'],
    ['failed to open Google login browser: no xdg-open', '无法打开浏览器，请检查默认浏览器设置后重试。'],
    ['Google login timed out', 'Google 登录超时，请重试。'],
    ['Google login request failed: 409 {"error":"account already linked"}', '该 Google 账号或 norva 账号已有绑定，请使用原账号登录。'],
    ['Google login request failed: 429 token expired', 'Google 登录失败，请重试。'],
    ['invalid mainland China phone number', '请输入有效的中国大陆手机号。'],
    ['failed to request an SMS code (SMS code request): 429 {"error":"too frequently"}', '验证码请求过于频繁，请稍后重试。'],
    ['failed to verify the SMS code (SMS verification): 400 {"error":"invalid sms code"}', '验证码不正确。'],
    ['failed to verify the SMS code: 400 code expired', '验证码已过期。'],
    ['failed to verify the SMS code: 400 already used', '此验证码已使用。'],
    ['failed to verify the SMS code: 400 too many verification attempts', '尝试次数过多，请重新获取验证码。'],
    ['server URL is not configured', '当前版本尚未配置 norva 服务地址。'],
    ['connection refused', '请求失败，请检查网络后重试。'],
  ])('%s', (error, wanted) => {
    expect(authErrorMessage(error)).toBe(wanted);
  });
});
