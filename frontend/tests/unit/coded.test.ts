import { afterEach, describe, expect, it } from 'vitest';
import { knownCode, parseCodedNotes, sayCoded } from '../../src/coded';
import { setLanguage } from '../../src/i18n';

afterEach(() => setLanguage('en'));

const GiB = 2 ** 30;

// Every code of the tools' notes and refusals, with parameters as the back
// end writes them (sizes in bytes, counts as numbers), and its sentence in
// each language, written out.
describe('the tools’ notes and refusals by their codes', () => {
  it.each([
    // read_file's refusals.
    [
      'read_file.credential_file',
      { path: '/h/.norva/auth.json' },
      "/h/.norva/auth.json is one of norva's credential files and is not readable by tools",
      '/h/.norva/auth.json 是 norva 的凭据文件，工具不能读取',
    ],
    [
      'read_file.credentials',
      { path: '/h/.ssh/id_rsa' },
      '/h/.ssh/id_rsa holds keys or credentials and is not readable by tools',
      '/h/.ssh/id_rsa 存有密钥或凭据，工具不能读取',
    ],
    [
      'read_file.norva_state',
      { path: '/h/.norva/app/instance.json' },
      "/h/.norva/app/instance.json is one of norva's own files and is not readable by tools",
      '/h/.norva/app/instance.json 是 norva 自己的文件，工具不能读取',
    ],
    [
      'read_file.browser_profile',
      { path: '/h/.config/chromium/Default/Cookies' },
      '/h/.config/chromium/Default/Cookies is inside a browser profile folder norva manages and is not readable by tools',
      '/h/.config/chromium/Default/Cookies 位于 norva 管理的浏览器配置文件夹中，工具不能读取',
    ],
    [
      'read_file.process_view',
      { path: '/proc/self/environ' },
      '/proc/self/environ shows the memory, environment, command line or open files of a process and is not readable by tools',
      '/proc/self/environ 会显示进程的内存、环境变量、命令行或打开的文件，工具不能读取',
    ],
    [
      'read_file.outside',
      { path: '/mnt/c/notes.txt' },
      "read_file reads the task's folder and the tools' folders; /mnt/c/notes.txt is outside them. You can share a folder with norva's tools in ~/.norva/config.json under shell.readable",
      'read_file 只读取本任务的文件夹和工具的文件夹；/mnt/c/notes.txt 不在其中。你可以在 ~/.norva/config.json 的 shell.readable 中把文件夹共享给 norva 的工具',
    ],
    [
      'read_file.withheld',
      { path: '/h/projects/a/x.txt', note: { code: 'shared.too_many_stores', params: { folder: '~/projects', count: 64 } } },
      '/h/projects/a/x.txt is not readable: ~/projects is not shared: it holds more than 64 credential stores; share its subfolders',
      '/h/projects/a/x.txt 不能读取，因为 ~/projects 未被共享：其中有超过 64 个凭据存储；请改为共享它的子文件夹',
    ],
    [
      'read_file.withheld',
      { path: '/h/Docs/a.txt', note: { code: 'shared.missing', params: { folder: '~/Docs' } } },
      '/h/Docs/a.txt is not readable: ~/Docs in shell.readable is not shared: it does not exist',
      '/h/Docs/a.txt 不能读取，因为 shell.readable 中的 ~/Docs 未被共享：它不存在',
    ],
    [
      'read_file.cannot_stat',
      { path: '/r/nope.txt', cause: 'No such file or directory', errno: 'ENOENT' },
      '/r/nope.txt cannot be opened: no such file or folder',
      '无法打开 /r/nope.txt：文件或文件夹不存在',
    ],
    [
      'read_file.cannot_read',
      { path: '/etc/ssl/private/k.pem', cause: 'Permission denied', errno: 'EACCES' },
      '/etc/ssl/private/k.pem cannot be read: permission denied',
      '无法读取 /etc/ssl/private/k.pem：没有权限',
    ],
    // An error the window has no words for: the system's, as they came.
    [
      'read_file.cannot_read',
      { path: '/net/a.txt', cause: 'Stale file handle', errno: 'ESTALE' },
      '/net/a.txt cannot be read: Stale file handle',
      '无法读取 /net/a.txt：Stale file handle',
    ],
    ['read_file.changed', { path: '/r/a.txt' }, '/r/a.txt changed while it was being opened', '/r/a.txt 在打开的过程中发生了变化'],
    ['read_file.directory', { path: '/r' }, '/r is a folder, not a file', '/r 是文件夹，不是文件'],
    [
      'read_file.capabilities_kept',
      { path: '/r/a.txt' },
      "/r/a.txt was not read: read_file could not give up the rights that pass over a file's permissions",
      '未读取 /r/a.txt：read_file 无法放弃可越过文件权限的特权',
    ],
    [
      'read_file.control_character',
      { path: '"/etc/shadow\\u0000"' },
      '"/etc/shadow\\u0000" is no file\'s path: it holds a control character',
      '"/etc/shadow\\u0000" 不是有效的文件路径：其中含有控制字符',
    ],
    ['read_file.too_large', { path: '/r/big.log', size: 3 * 2 ** 20 }, '/r/big.log is 3 MiB, too large to read at once', '/r/big.log 有 3 MiB，太大，无法一次读取'],
    [
      'read_file.grew_too_large',
      { path: '/r/grow.log', bound: 2 * 2 ** 20 },
      '/r/grow.log grew past 2 MiB while it was read',
      '/r/grow.log 在读取过程中增大到超过 2 MiB',
    ],
    ['read_file.not_utf8', { path: '/r/latin1.txt' }, '/r/latin1.txt is no UTF-8 text', '/r/latin1.txt 不是 UTF-8 文本'],
    [
      'read_file.image_too_large',
      { path: '/r/shot.png', size: 4 * 2 ** 20 + 1 },
      'the image /r/shot.png is 4.01 MiB, too large to show to the model',
      '图片 /r/shot.png 有 4.01 MiB，太大，无法交给模型查看',
    ],
    // A folder listed in shell.readable that is not shared.
    [
      'shared.not_absolute',
      { folder: 'Docs' },
      'Docs in shell.readable is not shared: it is no absolute path (write it from / or ~)',
      'shell.readable 中的 Docs 未被共享：它不是绝对路径（请从 / 或 ~ 开始写）',
    ],
    ['shared.missing', { folder: '~/Docs' }, '~/Docs in shell.readable is not shared: it does not exist', 'shell.readable 中的 ~/Docs 未被共享：它不存在'],
    ['shared.no_folder', { folder: '~/notes.txt' }, '~/notes.txt in shell.readable is not shared: it is no folder', 'shell.readable 中的 ~/notes.txt 未被共享：它不是文件夹'],
    [
      'shared.whole_machine',
      { folder: '/' },
      '/ in shell.readable is not shared: the whole machine cannot be; share its folders',
      'shell.readable 中的 / 未被共享：不能共享整台机器；请共享其中的文件夹',
    ],
    [
      'shared.system_view',
      { folder: '/proc' },
      "/proc in shell.readable is not shared: it is the system's own view of processes or devices",
      'shell.readable 中的 /proc 未被共享：它是系统自己的进程或设备视图',
    ],
    [
      'shared.too_many_stores',
      { folder: '~/projects', count: 64 },
      '~/projects is not shared: it holds more than 64 credential stores; share its subfolders',
      '~/projects 未被共享：其中有超过 64 个凭据存储；请改为共享它的子文件夹',
    ],
    [
      'shared.too_deep',
      { folder: '~/deep', count: 16 },
      '~/deep is not shared: it holds folders deeper than 16 levels; share its subfolders',
      '~/deep 未被共享：其中的文件夹深于 16 层；请改为共享它的子文件夹',
    ],
    [
      'shared.too_many_entries',
      { folder: '~/big', count: 50000 },
      '~/big is not shared: it holds more than 50,000 entries; share its subfolders',
      '~/big 未被共享：其中有超过 50,000 个条目；请改为共享它的子文件夹',
    ],
    // The shell's notes and the run's bound on what its commands write.
    [
      'shell.home_hidden',
      {},
      "commands see your home empty but for your tools and the folders you share; you can share a folder with norva's tools in ~/.norva/config.json under shell.readable",
      '命令看到的主文件夹是空的，只有你的工具和你共享的文件夹；你可以在 ~/.norva/config.json 的 shell.readable 中把文件夹共享给 norva 的工具',
    ],
    [
      'shell.libreoffice',
      {},
      'LibreOffice cannot run in the sandbox: it makes a Unix socket for itself, which the sandbox refuses to commands; you can convert the document in LibreOffice outside norva',
      'LibreOffice 无法在沙盒中运行：它要为自己创建 Unix 套接字，而沙盒不允许命令这样做；你可以在 norva 之外用 LibreOffice 转换该文档',
    ],
    [
      'shell.ended_past_bytes',
      { taken: 2 * GiB + 4096, bound: 2 * GiB },
      "the command was ended: the run's commands have taken 2.01 GiB of the disk, more than the run's bound of 2 GiB; what it wrote stays in the task's folder",
      '命令已被终止：此次运行的命令已占用 2.01 GiB 磁盘空间，超过 2 GiB 的上限；它写入的内容仍在任务文件夹中',
    ],
    [
      'shell.ended_past_entries',
      { made: 250001, bound: 250000 },
      "the command was ended: the run's commands have made 250,001 files and folders, more than the run's bound of 250,000; what it wrote stays in the task's folder",
      '命令已被终止：此次运行的命令已创建 250,001 个文件和文件夹，超过 250,000 个的上限；它写入的内容仍在任务文件夹中',
    ],
    [
      'shell.ended_below_reserve',
      { free: 700 * 2 ** 20, reserve: GiB },
      "the command was ended: the disk that holds the task's folder has 700 MiB free, less than the 1 GiB kept free for the computer to work; what it wrote stays in the task's folder",
      '命令已被终止：任务文件夹所在的磁盘只剩 700 MiB 可用空间，少于为保证电脑正常运行而保留的 1 GiB；它写入的内容仍在任务文件夹中',
    ],
    [
      'shell.bound_bytes_spent',
      { taken: 2 * GiB, bound: 2 * GiB },
      "the run's commands have taken 2 GiB of the disk, its bound of 2 GiB: a command that writes more is ended",
      '此次运行的命令已占用 2 GiB 磁盘空间，达到 2 GiB 的上限：再写入更多内容的命令会被终止',
    ],
    [
      'shell.bound_entries_spent',
      { made: 250000, bound: 250000 },
      "the run's commands have made 250,000 files and folders, its bound of 250,000: a command that makes more is ended",
      '此次运行的命令已创建 250,000 个文件和文件夹，达到 250,000 个的上限：再创建更多的命令会被终止',
    ],
    // publish_artifact past the same bound.
    [
      'publish.past_bound',
      { path: 'out/report.xlsx', held: 2147500000, bound: 2 * GiB },
      "publishing out/report.xlsx would bring what this run's commands wrote and published to 2.01 GiB, more than its 2 GiB bound; remove files the run no longer needs, then publish it",
      '发布 out/report.xlsx 会使此次运行的命令写入和已发布的内容达到 2.01 GiB，超过 2 GiB 的上限；请删除运行不再需要的文件，然后再发布',
    ],
  ] as const)('%s %j', (code, params, en, zh) => {
    expect(knownCode(code)).toBe(true);
    const said = (language: 'en' | 'zh') => {
      setLanguage(language);
      return sayCoded({ code, params });
    };
    expect([said('en'), said('zh')]).toEqual([en, zh]);
  });

  // The errors the window words itself, wherever a refusal names one.
  it.each([
    ['EACCES', 'permission denied', '没有权限'],
    ['EPERM', 'operation not permitted', '不允许此操作'],
    ['ENOENT', 'no such file or folder', '文件或文件夹不存在'],
    ['ENOTDIR', 'a part of the path is no folder', '路径中有一段不是文件夹'],
    ['ELOOP', 'too many levels of symbolic links', '符号链接层数过多'],
    ['ENAMETOOLONG', 'the name is too long', '名称过长'],
    ['EIO', 'input/output error', '输入/输出错误'],
  ])('the system’s %s', (errno, en, zh) => {
    const coded = { code: 'read_file.cannot_stat', params: { path: '/a', cause: 'the system’s words', errno } };
    setLanguage('en');
    expect(sayCoded(coded)).toBe(`/a cannot be opened: ${en}`);
    setLanguage('zh');
    expect(sayCoded(coded)).toBe(`无法打开 /a：${zh}`);
  });

  it('says nothing of a refusal whose note it cannot say, and keeps only whole notes', () => {
    expect(sayCoded({ code: 'read_file.withheld', params: { path: '/a', note: { code: 'shared.newer_reason', params: {} } } })).toBeNull();
    expect(sayCoded({ code: 'read_file.withheld', params: { path: '/a', note: 'not a code' } })).toBeNull();
    expect(
      parseCodedNotes([
        { code: 'shell.home_hidden', params: {}, text: 'the English' },
        { code: 'shell.home_hidden', params: {} },
        { text: 'no code' },
        'a string',
      ]),
    ).toEqual([{ code: 'shell.home_hidden', params: {}, text: 'the English' }]);
    expect(parseCodedNotes(null)).toEqual([]);
  });
});
