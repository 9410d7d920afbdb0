// Drives the settings page of a running service in Debian's headless Chromium: every control
// saves through the API, and the configuration file is read back after each save. Screenshots of
// every section go to ARTEFACTS. Exits non-zero, naming the failed check, on the first failure.
//
// Environment: PAGE (the page's address with "#token=..."), HOME_DIR (the service's data home),
// JUX_LOG (the fake jux's log), ARTEFACTS (a folder for screenshots).
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";

const { PAGE, HOME_DIR, JUX_LOG, ARTEFACTS } = process.env;
const configPath = path.join(HOME_DIR, "config.json");
const readConfig = () => JSON.parse(fs.readFileSync(configPath, "utf8"));

async function waitFor(what, check, timeoutMs = 15000) {
  const until = Date.now() + timeoutMs;
  let last;
  while (Date.now() < until) {
    try {
      if (await check()) return;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("timed out waiting for " + what + (last ? ": " + last.message : ""));
}

// Waits until the file holds what `check` wants (each save replaces it whole).
const configHas = (what, check) => waitFor("config: " + what, () => check(readConfig()));

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
let step = "start";
try {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  const configRequests = [];
  page.on("request", (r) => { if (r.url().includes("/settings/api/config")) configRequests.push(r.method()); });
  const shot = (name) => page.screenshot({ path: path.join(ARTEFACTS, name + ".png") });
  const msg = (pane) => page.locator(`#${pane} h1 .msg`);

  step = "open with the token";
  await page.goto(PAGE);
  await page.locator("#nav").waitFor({ state: "visible" });
  assert.equal(new URL(page.url()).hash, "", "the token leaves the address bar");
  assert.equal(await page.title(), "Ruvo");
  await page.locator("#version").waitFor();
  await shot("general");

  step = "key recorder";
  // The service refuses what the panel could not register; the recorder says why and the saved
  // shortcut stays.
  const hotkeyBefore = await page.inputValue("#hotkey");
  const fileBefore = fs.readFileSync(configPath, "utf8");
  const refusals = [
    ["KeyK", 'shortcut "K": add a modifier (ctrl, alt, shift or cmd)'],
    ["Control+F1", 'shortcut "Ctrl+F1": the panel cannot use "f1"'],
    ["Control+Digit1", 'shortcut "Ctrl+1": the panel cannot use "1"'],
  ];
  for (const [keys, why] of refusals) {
    await page.click("#hotkey");
    await page.keyboard.press(keys);
    await waitFor("refusal of " + keys, async () => (await page.textContent("#hotkey-error")).startsWith(why));
    assert.ok((await msg("general").textContent()).startsWith(why));
    assert.equal(await page.inputValue("#hotkey"), hotkeyBefore);
    assert.equal(fs.readFileSync(configPath, "utf8"), fileBefore);
  }
  await page.click("#hotkey");
  await page.keyboard.press("Control+Shift+KeyK");
  await configHas("hotkey", (c) => c.hotkey === "Ctrl+Shift+K");
  await waitFor("saved", async () => (await msg("general").textContent()) === "✓ Saved");

  step = "approval menu";
  await page.selectOption("#approve", "ask");
  await configHas("approve", (c) => c.machine.approve === "ask");

  step = "AI: API key";
  await page.click('nav button[data-pane="ai"]');
  await page.click('#kind button[data-kind="api"]');
  await configHas("backend llm", (c) => c.agent.backend === "llm");
  await waitFor("model list", async () => /available, \d+ free\. Type to search\./.test(await page.textContent("#models-note")));
  const options = await page.$$eval("#model-list option", (os) => os.map((o) => o.value));
  assert.deepEqual(options.slice(0, 2), ["a:free", "openrouter/free"]);
  await page.fill("#model", "  a:free ");
  await page.locator("#model").blur();
  await configHas("model", (c) => c.agent.model === "a:free");
  assert.match(await page.textContent("#key-status"), /Set up\. Read from SETTINGS_E2E_KEY when Ruvo starts\./);
  await shot("ai-api");

  step = "AI: a refused server address";
  await page.click("#card-api summary");
  await page.fill("#base_url", "ftp://bad.example");
  await page.locator("#base_url").blur();
  await waitFor("refusal", async () => (await msg("ai").textContent()).startsWith("base_url must be"));
  assert.ok(!readConfig().agent.base_url.startsWith("ftp"));

  step = "AI: app login";
  await page.fill("#base_url", "");
  await page.click('#kind button[data-kind="app"]');
  await configHas("backend claude", (c) => c.agent.backend === "claude");
  const programs = await page.$$eval('#clis input[name="cli"]', (is) => is.map((i) => i.value));
  assert.deepEqual(programs, ["claude", "codex"]);
  assert.match(await page.textContent("#clis"), /stub-bin\/codex/);
  await page.check('#clis input[value="codex"]');
  await configHas("backend codex", (c) => c.agent.backend === "codex" && !c.agent.cli_model);
  await page.selectOption("#cli_model", "gpt-5");
  await configHas("cli model", (c) => c.agent.cli_model === "gpt-5");
  assert.match(await page.textContent("#backend-sentence"), /Right now answers come from Codex\./);
  await shot("ai-app");
  await page.click('#kind button[data-kind="auto"]');
  await configHas("automatic", (c) => c.agent.backend === "");

  step = "skills";
  await page.click('nav button[data-pane="skills"]');
  await waitFor("skill rows", async () => (await page.textContent("#skills-title")) === "Skills · 0 of 2 on");
  assert.match(await page.textContent("#skill-list"), /<img src=x onerror=alert\(1\)>/, "markup shows as text");
  // While skills are off the list is dimmed and cannot be clicked.
  assert.equal(await page.locator("#skill-group.dim").count(), 1);
  await page.click("#skills .group:first-of-type .switch span");
  await configHas("skills on", (c) => c.skills.enabled === true);
  await page.click("#skill-list .row:first-child .switch span");
  await configHas("enabled skill", (c) => JSON.stringify(c.skills.enabled_names) === '["alpha"]');
  await page.fill("#skill-search", "beta");
  assert.equal(await page.locator("#skill-list .row:not(.hidden)").count(), 1);
  await shot("skills");

  step = "memory";
  await page.click('nav button[data-pane="memory"]');
  await page.click("#memory .switch span");
  await page.fill("#memory_dirs", " ~/notes \n\n~/work/notes");
  await page.locator("#memory_dirs").blur();
  await configHas("memory", (c) => c.memory.enabled === true && JSON.stringify(c.memory.dirs) === '["~/notes","~/work/notes"]');
  await shot("memory");

  step = "this computer";
  await page.click('nav button[data-pane="machine"]');
  await waitFor("health", async () => /built in · version 9\.9\.9/.test(await page.textContent("#health")));
  assert.match(await page.textContent("#health"), /Google · me@example\.org/);
  await waitFor("permissions", async () => /Screen Recording/.test(await page.textContent("#permissions")));
  assert.match(await page.textContent("#permissions"), /Accessibility\s*Not allowed/);
  await page.click('#permissions button[data-grant="accessibility"]');
  await waitFor("grant", () => fs.readFileSync(JUX_LOG, "utf8").includes("permission request accessibility"));
  await page.click("#machine .switch span");
  await configHas("machine off", (c) => c.machine.enabled === false);
  await shot("machine");

  step = "privacy";
  await page.click('nav button[data-pane="privacy"]');
  await page.fill("#exclude_apps", "1Password\nSignal");
  await page.locator("#exclude_apps").blur();
  await configHas("excluded apps", (c) => JSON.stringify(c.privacy.exclude_apps) === '["1Password","Signal"]');
  await page.click("#privacy .switch span");
  await configHas("no usage", (c) => c.privacy.no_usage === true);
  await shot("privacy");

  step = "history";
  await page.click('nav button[data-pane="history"]');
  await waitFor("history rows", async () => (await page.locator("#hist-items .item").count()) === 2);
  assert.match(await page.textContent("#hist-items"), /<b>markup<\/b> stays text\?/);
  await page.click("#hist-items .item >> nth=1");
  await waitFor("detail", async () => /The answer/.test(await page.textContent("#hist-detail")));
  assert.equal(await page.locator("#hist-detail li").count(), 2, "a Markdown list");
  await shot("history");

  step = "reload without the fragment";
  const before = configRequests.length;
  await page.reload();
  await page.locator("#nav").waitFor({ state: "visible" });
  assert.ok(configRequests.length > before);
  assert.equal(await page.locator("#history").isVisible(), true, "the last section comes back");

  step = "gate";
  const fresh = await browser.newContext();
  const gatePage = await fresh.newPage();
  let asked = false;
  gatePage.on("request", (r) => { if (r.url().includes("/settings/api/config")) asked = true; });
  await gatePage.goto(PAGE.split("#")[0]);
  await gatePage.locator("#gate").waitFor({ state: "visible" });
  assert.match(await gatePage.textContent("#gate"), /Open this page from Ruvo \(or run ruvo settings\) so it can reach your settings\./);
  assert.equal(asked, false);
  await gatePage.screenshot({ path: path.join(ARTEFACTS, "gate.png") });

  console.log("settings page: all checks passed");
} catch (e) {
  console.error(`settings page, step "${step}": ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
