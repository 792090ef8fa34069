// The web terminal in a real browser: opens terminal.html (URL as the first argument) in
// headless Chromium, types a command with the keyboard, waits for its output in the
// terminal, resizes the terminal to 40 rows by 120 columns and checks the size the shell
// sees. Exits 0 on success, 1 with the reason and the terminal's text on failure.
//
//   node terminal_e2e.mjs 'http://127.0.0.1:PORT/terminal.html?service=...&host=...&port=...&user=...&password=...'
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const STEP_TIMEOUT_MS = Number(process.env.STEP_TIMEOUT_MS || 20000);

const pageUrl = process.argv[2];
if (!pageUrl) {
  console.error("usage: node terminal_e2e.mjs PAGE_URL");
  process.exit(2);
}

const events = [];
let page;

async function terminalText() {
  return page.evaluate(() => window.terminalText());
}

async function state() {
  return page.evaluate(() => window.terminalState);
}

// Waits until the terminal shows text; fails at once when the session ended or the service
// sent an error text.
async function waitForText(text, what) {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  for (;;) {
    if ((await terminalText()).includes(text)) return;
    const s = await state();
    if (s.textMessages.length) throw new Error(`${what}: the service refused the session: ${JSON.stringify(s.textMessages)}`);
    if (s.closed) throw new Error(`${what}: the socket closed (code ${s.closeCode})`);
    if (Date.now() > deadline) throw new Error(`${what}: "${text}" did not appear within ${STEP_TIMEOUT_MS} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function typeLine(line) {
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vorn-chromium-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    page = context.pages()[0] || (await context.newPage());
    page.on("console", (m) => events.push(`console.${m.type()}: ${m.text()}`));
    page.on("pageerror", (e) => events.push(`page error: ${e.message}`));
    page.on("websocket", (ws) => {
      events.push(`websocket opened: ${ws.url().replace(/msg=[^&]*/, "msg=...")}`);
      ws.on("close", () => events.push("websocket closed"));
    });

    await page.goto(pageUrl, { waitUntil: "load" });
    await page.waitForFunction(() => window.terminalState && (window.terminalState.opened || window.terminalState.closed),
      null, { timeout: STEP_TIMEOUT_MS });
    if (!(await state()).opened) throw new Error("the WebSocket did not open (upgrade refused?)");
    await page.evaluate(() => window.term.focus());

    // A command typed on the keyboard, and its output.
    const n = 1000 + Math.floor(Math.random() * 9000);
    await typeLine(`echo e2e-$((${n}+1))-marker`);
    await waitForText(`e2e-${n + 1}-marker`, "typed command");

    // The terminal resized: xterm.js reports the new size, the page sends it, the shell sees it.
    await page.evaluate(() => window.term.resize(120, 40));
    await typeLine('echo "size=$(stty size)"');
    await waitForText("size=40 120", "resize to 40x120");

    console.log(`ok: command output and resize to 40 rows x 120 columns seen in the terminal (${(await state()).outputBytes} bytes of output)`);
    return 0;
  } catch (err) {
    await report(err);
    return 1;
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

async function report(err) {
  console.error(`FAILED: ${err.message}`);
  if (page) {
    try {
      console.error("--- terminal ---\n" + (await terminalText()).replace(/\n+$/, ""));
      console.error("--- state ---\n" + JSON.stringify(await state()));
    } catch (e) {
      console.error(`(terminal not readable: ${e.message})`);
    }
  }
  if (events.length) console.error("--- page events ---\n" + events.join("\n"));
}

let code;
try {
  code = await main();
} catch (err) {
  await report(err);
  code = 1;
}
process.exit(code);
