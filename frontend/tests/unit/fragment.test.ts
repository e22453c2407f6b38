import { describe, expect, it, vi } from 'vitest';

describe('the launch key', () => {
  it('is taken from the fragment, removed from the address and sent as a header', async () => {
    window.history.replaceState(null, '', '/index.html#k=s3cr%2Bt&x=1');
    vi.resetModules();
    const bridge = await import('../../src/bridge');
    expect(window.location.hash).toBe('#x=1');
    expect(window.location.href).not.toContain('s3cr');
    const fetchMock = vi.fn(async () => new Response('null', { headers: { 'Content-Type': 'application/json' } }));
    bridge.configureBridge({ fetch: fetchMock as unknown as typeof fetch });
    await bridge.invoke('cdp_refresh');
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect((init.headers as Record<string, string>)['X-Norva-Key']).toBe('s3cr+t');
    expect(window.localStorage.length).toBe(0);
  });

  it('is kept in the tab\'s session storage, so a reload without the fragment still sends it', async () => {
    window.sessionStorage.clear();
    window.history.replaceState(null, '', '/#k=tab-key');
    vi.resetModules();
    await import('../../src/bridge');
    expect(window.sessionStorage.getItem('norva-session-key')).toBe('tab-key');
    expect(window.location.href).not.toContain('tab-key');

    // The reload: same tab, the address without the key.
    vi.resetModules();
    const reloaded = await import('../../src/bridge');
    const fetchMock = vi.fn(async () => new Response('[]', { headers: { 'Content-Type': 'application/json' } }));
    reloaded.configureBridge({ fetch: fetchMock as unknown as typeof fetch });
    await reloaded.invoke('agent_task_list');
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect((init.headers as Record<string, string>)['X-Norva-Key']).toBe('tab-key');
    expect(window.localStorage.length).toBe(0);
    expect(window.location.href).not.toContain('tab-key');
  });
});
