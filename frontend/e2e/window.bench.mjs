// The whole window with a long history, on the real norva in headless
// Chromium: a home whose history holds 1,000 finished tasks with an answer of
// about 3 KB each (report.md of their run folders), then per round
//   - the first draw: from opening the launch address to the painted history
//     with every row;
//   - clicks on history rows: from the press to the painted task view, and
//     the longest main-thread task from the press until the page is quiet
//     again (the task's history, notes and files have arrived and drawn).
// Goals: first draw under 1 s, a click painted under 100 ms, no main-thread
// task over 50 ms after it. Long tasks are those the browser reports (over
// 50 ms); "after" a click are those that start once its view is painted.
//
// A benchmark, never part of the test suite: scripts/bench.sh runs it, or
//   NORVA_APP_BINARY=build-asan/app/norva node e2e/window.bench.mjs
// (NORVA_WINDOW_BENCH_ROUNDS sets the number of rounds, 3 by default).
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { Scene, chromiumPath, launchPageBrowser } from './harness.mjs';

const taskCount = 1000;
const rounds = Number(process.env.NORVA_WINDOW_BENCH_ROUNDS ?? 3);
// Rows clicked in each round, spread over the list; each opens a task whose
// history the window has not read yet.
const clickedRows = [3, 180, 420, 700, 960];

// About 3 KB of Markdown: headings, paragraphs with links, a list and a table.
function answerOf(index) {
  const lines = [`# Coffee grinders under 100 euros, comparison ${index}`, ''];
  for (let part = 1; lines.join('\n').length < 2600; part += 1) {
    lines.push(
      `## Finding ${part}`,
      '',
      `The **${part}th** grinder keeps a steady grind at the finer settings; owners on [the forum](https://example.com/${index}/${part}) report burrs lasting two years of daily use and a \`60 g\` hopper.`,
      '',
      `- grind range: ${10 + part} steps`,
      `- price: ${60 + part} euros`,
      '',
    );
  }
  lines.push('| model | price | steps |', '|---|---|---|', `| A${index} | 79 | 40 |`, `| B${index} | 95 | 31 |`);
  return lines.join('\n');
}

// The history as norva keeps it: tasks.json in its data folder and one run
// folder per task with run.json and the report that becomes the answer.
async function seedHistory(scene) {
  const tasks = [];
  const start = Date.now() - taskCount * 60_000;
  for (let index = 0; index < taskCount; index += 1) {
    const runDir = join(scene.runsDir, `run-${index}`);
    await mkdir(runDir, { recursive: true });
    const created = start + index * 60_000;
    await writeFile(
      join(runDir, 'run.json'),
      JSON.stringify({
        id: `run-${index}`,
        status: 'completed',
        task: `compare coffee grinders under 100 euros #${index + 1}`,
        model: 'kimi-k3',
        started_at: new Date(created).toISOString(),
        duration_ms: 81_234,
        steps: 12,
      }),
    );
    await writeFile(join(runDir, 'report.md'), answerOf(index));
    tasks.push({
      task_id: `task-${created}-${index + 1}`,
      task: `compare coffee grinders under 100 euros #${index + 1}`,
      status: index % 9 === 0 ? 'failed' : 'completed',
      created_at: created,
      started_at: created,
      finished_at: created + 81_234,
      run_dir: runDir,
      steps: 12,
    });
  }
  const appDir = join(scene.home, '.norva', 'app');
  await mkdir(appDir, { recursive: true });
  await writeFile(join(appDir, 'tasks.json'), JSON.stringify(tasks));
}

// Runs in the page before its own script: records long tasks, the fetches in
// flight and the moment the full history is first painted.
function instrument(rowsWanted) {
  const bench = { longTasks: [], firstDraw: 0, listAnswered: 0, inflight: 0, lastActivity: 0, click: null };
  window.__bench = bench;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      bench.longTasks.push({ start: entry.startTime, duration: entry.duration });
      bench.lastActivity = Math.max(bench.lastActivity, entry.startTime + entry.duration);
    }
  }).observe({ type: 'longtask', buffered: true });
  const fetch = window.fetch;
  window.fetch = function (input, init) {
    const url = String(input?.url ?? input);
    // The stream stays open; the connect guide's poll comes every second.
    if (url.includes('/ipc/events') || url.includes('/ipc/cdp_remote_debugging_status')) return fetch.call(this, input, init);
    bench.inflight += 1;
    bench.lastActivity = performance.now();
    const reply = fetch.call(this, input, init);
    // The back end's share of the first draw: its answer to the task list.
    if (url.endsWith('/ipc/agent_task_list') && !bench.listAnswered) {
      reply.then(() => (bench.listAnswered = performance.now()), () => {});
    }
    return reply.finally(() => {
      // The answer is read and handled in the tasks that follow.
      setTimeout(() => {
        bench.inflight -= 1;
        bench.lastActivity = performance.now();
      }, 0);
    });
  };
  const rows = document.getElementsByClassName('task-row');
  const painted = (record) => requestAnimationFrame(() => setTimeout(() => record(performance.now()), 0));
  new MutationObserver((_, observer) => {
    if (rows.length < rowsWanted) return;
    observer.disconnect();
    painted((at) => (bench.firstDraw = at));
  }).observe(document, { childList: true, subtree: true });
  // A click: from the press to the painted view of the pressed task.
  document.addEventListener(
    'pointerdown',
    (event) => {
      const row = event.target instanceof Element ? event.target.closest('[data-task-id]') : null;
      if (!row) return;
      const taskId = row.getAttribute('data-task-id');
      const click = { taskId, pressed: performance.now(), shownAt: 0, painted: 0 };
      bench.click = click;
      const shown = () =>
        [...document.getElementsByClassName('thread')].some((thread) => thread.getAttribute('data-agent-events') === taskId);
      const wait = () => {
        if (!shown()) {
          requestAnimationFrame(wait);
          return;
        }
        // In the frame that paints the view: what starts later follows the click.
        click.shownAt = performance.now();
        painted((at) => (click.painted = at));
      };
      wait();
    },
    true,
  );
}

async function until(check, what, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Quiet: nothing in flight and no long task or fetch for half a second.
async function quiet(page) {
  await until(
    () => page.evaluate(() => window.__bench.inflight === 0 && performance.now() - window.__bench.lastActivity > 500),
    'a quiet page',
  );
}

const longest = (tasks, from) =>
  tasks.filter((task) => task.start + task.duration > from).reduce((most, task) => Math.max(most, task.duration), 0);

async function round(browser, number) {
  const scene = new Scene();
  try {
    await seedHistory(scene);
    const norva = await scene.startNorva({}, { session: false });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    scene.onClose(() => context.close());
    await context.addInitScript(instrument, taskCount);
    const page = await context.newPage();
    await page.goto(norva.launchUrl);
    await until(() => page.evaluate(() => window.__bench.firstDraw > 0), 'the first draw');
    const { firstDraw, listAnswered } = await page.evaluate(() => window.__bench);
    await quiet(page);
    const startup = await page.evaluate(() => window.__bench.longTasks);
    const clicks = [];
    for (const index of clickedRows) {
      const row = page.locator('.task-row-open').nth(index);
      await row.scrollIntoViewIfNeeded();
      await quiet(page);
      const box = await row.boundingBox();
      const taskId = await row.getAttribute('data-task-id');
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await until(() => page.evaluate(() => (window.__bench.click?.painted ?? 0) > 0), 'the painted task view');
      await quiet(page);
      const { click, longTasks } = await page.evaluate(() => window.__bench);
      if (click.taskId !== taskId) throw new Error(`the press reached ${click.taskId}, not ${taskId}`);
      const after = longTasks.filter((task) => task.start > click.shownAt);
      clicks.push({
        row: index,
        painted: click.painted - click.pressed,
        clickTask: longest(longTasks.filter((task) => task.start <= click.shownAt), click.pressed),
        longestTask: longest(after, click.shownAt),
      });
    }
    const startupWork = startup.reduce((sum, task) => sum + task.duration, 0);
    console.log(
      `round ${number}: first draw ${firstDraw.toFixed(0)} ms (the task list answered at ${listAnswered.toFixed(0)} ms); long tasks at start-up ${startup.length} (${startupWork.toFixed(0)} ms, longest ${longest(startup, 0).toFixed(0)} ms)`,
    );
    for (const click of clicks) {
      console.log(
        `  click on row ${click.row}: painted after ${click.painted.toFixed(1)} ms (its own long task ${click.clickTask.toFixed(0)} ms), longest task after it ${click.longestTask.toFixed(0)} ms`,
      );
    }
    return { firstDraw, listAnswered, clicks };
  } finally {
    await scene.close();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function main() {
  if (!process.env.NORVA_APP_BINARY) throw new Error('NORVA_APP_BINARY must name the built norva executable');
  console.log(`window with ${taskCount} tasks, ${rounds} rounds, Chromium at ${chromiumPath}`);
  const browser = await launchPageBrowser();
  const results = [];
  try {
    for (let number = 1; number <= rounds; number += 1) results.push(await round(browser, number));
  } finally {
    await browser.close();
  }
  const firstDraws = results.map((result) => result.firstDraw);
  const clicks = results.flatMap((result) => result.clicks);
  const painted = clicks.map((click) => click.painted);
  const tasks = clicks.map((click) => click.longestTask);
  const afterList = results.map((result) => result.firstDraw - result.listAnswered);
  // "kept" or "missed" closes each goal, for scripts/bench.sh's table of missed goals.
  const verdict = (kept) => (kept ? 'kept' : 'missed');
  console.log(`after the task list answered, first draw: median ${median(afterList).toFixed(0)} ms`);
  console.log(
    `first draw: median ${median(firstDraws).toFixed(0)} ms, worst ${Math.max(...firstDraws).toFixed(0)} ms (goal: median under 1000 ms, ${verdict(median(firstDraws) < 1000)})`,
  );
  console.log(
    `click painted: median ${median(painted).toFixed(1)} ms, worst ${Math.max(...painted).toFixed(1)} ms (goal: median under 100 ms, ${verdict(median(painted) < 100)})`,
  );
  console.log(
    `longest task after a click: median ${median(tasks).toFixed(0)} ms, worst ${Math.max(...tasks).toFixed(0)} ms (goal: none over 50 ms, 0 meaning none over 50, ${verdict(Math.max(...tasks) <= 50)})`,
  );
}

await main();
