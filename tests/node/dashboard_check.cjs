// Opens the proxy's /dashboard in a real headless Chromium (through playwright-core, pinned in
// tests/CMakeLists.txt) and reports, as one line of JSON on standard output, what the page asked
// for, what its console said, what it shows, and its colours in the light and the dark scheme.
// The test that runs it (tests/dashboard_test.cpp) compares that with the endpoints' answers.
//
//   node dashboard_check.cjs PROXY_URL SCREENSHOT_DIR READY_FILE
//
// The browser is $QUORVANT_CHROMIUM, or else the first Chromium or Chrome on PATH. The page is
// opened on an empty history; the script reads what it shows, prints "empty", and once the test
// has filled the history and made READY_FILE it lets the page's own refresh timer fire until the
// page shows the new figures, which it reads again.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");

const [proxyUrl, shotDir, readyFile] = process.argv.slice(2);
if (!proxyUrl || !shotDir || !readyFile) {
  console.error("usage: dashboard_check.cjs PROXY_URL SCREENSHOT_DIR READY_FILE");
  process.exit(2);
}
const origin = new URL(proxyUrl).origin;

function findBrowser() {
  if (process.env.QUORVANT_CHROMIUM) return process.env.QUORVANT_CHROMIUM;
  const names = ["chromium", "chromium-browser", "google-chrome-stable", "google-chrome"];
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch { /* not here */ }
    }
  }
  throw new Error("no Chromium found: set QUORVANT_CHROMIUM or put chromium on PATH");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls in real time: the page's own timers run on Playwright's clock.
async function until(what, check, limitMs = 15000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Everything the page shows that the endpoints also say, as the text on the screen.
function shown() {
  const figures = {};
  for (const element of document.querySelectorAll("[data-figure]")) {
    const road = element.closest("[data-road]");
    const name = road ? `roads/${road.dataset.road}/${element.dataset.figure}` : element.dataset.figure;
    figures[name] = element.textContent;
  }
  const bars = {};
  for (const chart of ["requests-chart", "tokens-chart"]) {
    bars[chart] = [...document.querySelectorAll(`#${chart} g[data-start]`)].map((group) => {
      const bar = { start: group.dataset.start };
      for (const rect of group.querySelectorAll("rect[data-destination]")) {
        bar[rect.dataset.destination] = Number(rect.dataset.value);
      }
      return bar;
    });
  }
  const recent = [...document.querySelectorAll("#recent tr[data-id]")].map((row) => {
    const fields = { id: Number(row.dataset.id) };
    for (const cell of row.querySelectorAll("[data-field]")) fields[cell.dataset.field] = cell.textContent;
    return fields;
  });
  return { figures, bars, recent, status: document.getElementById("status").textContent };
}

// The colours that decide whether the page can be read: the text on the page, the quieter text,
// the chart labels, and the backgrounds they stand on.
function colours() {
  const style = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
  return {
    page: style("body", "backgroundColor"),
    card: style(".card", "backgroundColor"),
    text: style(".big", "color"),
    muted: style(".sub", "color"),
    label: style("#requests-chart text", "fill"),
  };
}

async function main() {
  const requests = [];
  const consoleMessages = [];
  const pageErrors = [];
  const report = { requests, console: consoleMessages, page_errors: pageErrors };

  const browser = await chromium.launch({
    executablePath: findBrowser(),
    // Chromium's sandbox cannot start as root; a user's browser keeps it.
    chromiumSandbox: process.getuid?.() !== 0,
    // Nothing of the browser's own may go out: no background services, no QUIC, no first-run.
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  try {
    const open = async (colorScheme) => {
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "en-US", colorScheme });
      context.on("request", (request) => requests.push(request.url()));
      // Whatever would leave the proxy's origin is stopped here (and reported above).
      await context.route((url) => url.origin !== origin && url.protocol !== "data:", (route) => route.abort());
      const page = await context.newPage();
      page.on("console", (message) => consoleMessages.push({ type: message.type(), text: message.text() }));
      page.on("pageerror", (error) => pageErrors.push(String(error)));
      // The page's clock stands still but for the test's runFor, so that no refresh of its own
      // can fall while the test is still filling the history.
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 1000);
      await page.goto(`${origin}/dashboard`);
      await until("the first figures", () => page.evaluate(() => document.body.dataset.updates === "1"));
      return page;
    };

    const page = await open("light");
    report.empty = await page.evaluate(shown);
    report.empty.placeholders = await page.evaluate(() =>
      [...document.querySelectorAll(".placeholder, svg .empty")].map((element) => element.textContent));
    console.log("empty");

    await until("the test's requests", () => fs.existsSync(readyFile), 30000);
    const before = report.empty.figures.requests;
    Object.assign(report, await until("a refresh that shows them", async () => {
      await page.clock.runFor(10000);
      const now = await page.evaluate(shown);
      return now.figures.requests !== before ? now : null;
    }));
    await page.screenshot({ path: path.join(shotDir, "dashboard.png") });
    report.colours = { light: await page.evaluate(colours) };

    const dark = await open("dark");
    report.colours.dark = await dark.evaluate(colours);
    await dark.screenshot({ path: path.join(shotDir, "dashboard-dark.png") });
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(report));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
