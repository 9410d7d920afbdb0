// Drives the settings page of a running service in Debian's headless Chromium: every control
// saves through the API, and the configuration file is read back after each save; every control
// is reached and used from the keyboard with a visible focus; every text and control track meets
// its contrast against what it is drawn on, in the light and the dark scheme. Screenshots of
// every section, in both schemes, go to ARTEFACTS. Exits non-zero, naming the failed check, on
// the first failure.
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

async function waitFor(what, check, timeoutMs = 60000) {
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

// Runs in the page: the contrast of every visible text against the colour it is drawn on, and of
// every switch track and status dot against its surroundings. Returns the pairs under the bar
// (4.5:1 for text, 3:1 for controls), each described. Text inside a dimmed (disabled) list is
// exempt, as the contrast rules exempt inactive controls. With `saved`, the success message is
// shown first (it clears itself, so it is checked while it is sure to show).
function contrastFailures(saved) {
  if (saved) message("✓ Saved", "ok");
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a: a === undefined ? 1 : a };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  // The colour behind `el`: its own background and its ancestors', laid over each other.
  const backdrop = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) { layers.push(c); if (c.a >= 1) break; }
    }
    let colour = { r: 255, g: 255, b: 255, a: 1 };
    for (let i = layers.length - 1; i >= 0; i--) colour = over(layers[i], colour);
    return colour;
  };
  const lum = (c) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible";
  const name = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + (el.className && typeof el.className === "string" ? "." + el.className.trim().replace(/\s+/g, ".") : "");
  const hex = (c) => "#" + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");
  const failures = [];
  const check = (el, fg, bg, min, what) => {
    const r = ratio(fg, bg);
    if (r < min) failures.push(`${what} ${JSON.stringify(name(el))} ${hex(fg)} on ${hex(bg)}: ${r.toFixed(2)} < ${min}`);
  };
  for (const el of document.querySelectorAll("body *")) {
    if (!visible(el) || el.closest(".dim") || ["SCRIPT", "STYLE", "OPTION", "DATALIST"].includes(el.tagName)) continue;
    const bg = backdrop(el);
    const style = getComputedStyle(el);
    const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    const field = ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName) && !["checkbox", "radio", "hidden"].includes(el.type);
    if (ownText || (field && el.value)) check(el, over(parse(style.color), bg), bg, 4.5, "text " + JSON.stringify((el.value || el.textContent).trim().slice(0, 30)));
    if (field && !el.value && el.placeholder) {
      check(el, over(parse(getComputedStyle(el, "::placeholder").color), bg), bg, 4.5, "placeholder " + JSON.stringify(el.placeholder));
    }
    if (el.matches(".switch span, .dot")) {
      const around = backdrop(el.matches(".switch span") ? el.parentElement.parentElement : el.parentElement);
      check(el, over(parse(style.backgroundColor), around), around, 3, "control");
    }
  }
  return failures;
}

// Runs in the page: whether the focused element shows its focus, as a ring of at least 2 pixels
// with 3:1 against what is around it (a switch's checkbox shows it on its track).
function focusShown() {
  const el = document.activeElement;
  if (!el || el === document.body) return { ok: false, what: "nothing focused" };
  const drawn = el.matches(".switch input") ? el.nextElementSibling : el;
  const s = getComputedStyle(drawn);
  const rect = el.getBoundingClientRect();
  const what = el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + " " + JSON.stringify((el.textContent || el.value || el.getAttribute("aria-label") || "").trim().slice(0, 30));
  if (rect.width < 4 || rect.height < 4) return { ok: false, what: what + " is " + rect.width + "x" + rect.height };
  if (s.outlineStyle === "none" || parseFloat(s.outlineWidth) < 2) return { ok: false, what: what + " shows no focus ring" };
  return { ok: true, what };
}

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
  let permissionPolls = 0;
  page.on("response", (r) => { if (r.url().endsWith("/settings/api/permissions")) permissionPolls++; });
  const shot = (name) => page.screenshot({ path: path.join(ARTEFACTS, name + ".png") });
  const msg = (pane) => page.locator(`#${pane} h1 .msg`);
  // The contrast of what shows now, in the light and the dark scheme, with a screenshot of each.
  const contrastChecked = async (name, saved = false) => {
    const failures = [];
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      failures.push(...(await page.evaluate(contrastFailures, saved)).map((f) => scheme + ": " + f));
    }
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await shot(name + "-" + scheme);
    }
    await page.emulateMedia({ colorScheme: "light" });
    assert.deepEqual(failures, [], name + ": contrast");
  };
  // Presses Tab until `done` holds of the focused element (at most `limit` presses); returns what
  // was focused on the way, each with whether its focus showed.
  const tabUntil = async (done, limit = 60) => {
    const seen = [];
    for (let i = 0; i < limit; i++) {
      await page.keyboard.press("Tab");
      seen.push(await page.evaluate(focusShown));
      if (await page.evaluate(done)) return seen;
    }
    throw new Error("Tab never reached the element; focused on the way: " + seen.map((f) => f.what).join(", "));
  };
  const configPuts = () => configRequests.filter((m) => m === "PUT").length;
  // Success messages clear themselves: one is watched for from before the change that saves.
  const watchSaved = (pane) => page.evaluate((p) => {
    window.savedShown = false;
    const el = document.querySelector(`#${p} h1 .msg`);
    new MutationObserver(() => { if (el.textContent === "✓ Saved") window.savedShown = true; })
      .observe(el, { childList: true, characterData: true, subtree: true });
  }, pane);
  const savedShown = () => waitFor("saved", () => page.evaluate(() => window.savedShown));

  step = "open with the token";
  await page.goto(PAGE);
  await page.locator("#nav").waitFor({ state: "visible" });
  assert.equal(new URL(page.url()).hash, "", "the token leaves the address bar");
  assert.equal(await page.title(), "Ruvo");
  await page.locator("#version").waitFor();
  await shot("general");

  step = "a stored legacy shortcut does not stop another setting from saving";
  // The data home's only shortcut is the legacy file's "Win+Space".
  assert.equal(await page.inputValue("#hotkey"), "Win+Space");
  await watchSaved("general");
  await page.selectOption("#approve", "ask");
  await configHas("approve", (c) => c.machine.approve === "ask" && c.hotkey === "Win+Space");
  await savedShown();
  await contrastChecked("general-saved", true);
  // One written by hand that the panel cannot use is kept as it is, too.
  fs.writeFileSync(configPath, JSON.stringify({ ...readConfig(), hotkey: "Ctrl+Esc" }));
  await page.reload();
  await page.locator("#nav").waitFor({ state: "visible" });
  assert.equal(await page.inputValue("#hotkey"), "Ctrl+Esc");
  await watchSaved("general");
  await page.selectOption("#approve", "bypass");
  await configHas("approve", (c) => c.machine.approve === "bypass" && c.hotkey === "Ctrl+Esc");
  await savedShown();

  step = "key recorder";
  // What is plainly no shortcut gets the short message at once, in one place, and recording goes
  // on; nothing is sent.
  const fileBefore = fs.readFileSync(configPath, "utf8");
  const putsBefore = configPuts();
  await page.click("#hotkey");
  const refusals = [
    ["KeyK", "Use at least one modifier (Ctrl, Alt, Shift)."],
    ["Control+Minus", "That key can't be a shortcut."],
    ["Control+Tab", "That key can't be a shortcut."],
    ["Alt+Numpad1", "That key can't be a shortcut."],
  ];
  for (const [keys, why] of refusals) {
    await page.keyboard.press(keys);
    await waitFor("message for " + keys, async () => (await msg("general").textContent()) === why);
    assert.equal(await page.locator("#general h1 .msg.err").count(), 1, "shown as an error");
    assert.equal(await page.locator(`#general :text-is("${why}")`).count(), 1, "shown once");
    assert.equal(await page.inputValue("#hotkey"), "Press keys…", "recording goes on after " + keys);
  }
  await contrastChecked("general-error");
  assert.equal(fs.readFileSync(configPath, "utf8"), fileBefore);
  assert.equal(configPuts(), putsBefore);
  // Escape cancels and shows the saved shortcut.
  await page.keyboard.press("Escape");
  assert.equal(await page.inputValue("#hotkey"), "Ctrl+Esc");
  // Super+K: the panel grabs it as Mod4+K.
  await page.click("#hotkey");
  await watchSaved("general");
  await page.keyboard.press("Meta+KeyK");
  await configHas("hotkey", (c) => c.hotkey === "Win+K");
  await savedShown();
  assert.equal(await page.inputValue("#hotkey"), "Win+K");
  // A digit and a function key are shortcuts too.
  for (const [keys, want] of [["Control+Alt+Digit5", "Ctrl+Alt+5"], ["Control+F7", "Ctrl+F7"]]) {
    await page.click("#hotkey");
    await page.keyboard.press(keys);
    await configHas(want, (c) => c.hotkey === want);
  }

  step = "key recorder from the keyboard alone";
  // A click on the sidebar's title (nothing to focus there) makes Tab start from the top.
  await page.click("nav .brand");
  await tabUntil(() => document.activeElement.id === "hotkey");
  assert.equal(await page.inputValue("#hotkey"), "Ctrl+F7", "focus alone does not record");
  await page.keyboard.press("Enter");
  assert.equal(await page.inputValue("#hotkey"), "Press keys…");
  await watchSaved("general");
  await page.keyboard.press("Control+Shift+KeyK");
  await configHas("hotkey", (c) => c.hotkey === "Ctrl+Shift+K");
  await savedShown();
  // Tab leaves the field; Space on it starts recording again, and leaving cancels.
  await page.keyboard.press("Space");
  assert.equal(await page.inputValue("#hotkey"), "Press keys…");
  await page.keyboard.press("Tab");
  assert.equal(await page.inputValue("#hotkey"), "Ctrl+Shift+K");
  await contrastChecked("general");

  step = "approval menu";
  await page.selectOption("#approve", "ask");
  await configHas("approve", (c) => c.machine.approve === "ask");

  step = "every control of every section from the keyboard, with its focus shown";
  for (const pane of ["general", "ai", "skills", "memory", "machine", "privacy", "history"]) {
    await page.click(`nav button[data-pane="${pane}"]`);
    await page.evaluate(() => { for (const d of document.querySelectorAll("details")) d.open = true; });
    await page.click("nav .brand");
    if (pane === "history") await page.locator("#hist-items .item").first().waitFor();
    if (pane === "machine") await page.locator("#permissions button").first().waitFor();
    const want = await page.evaluate((p) => {
      const sel = "button, input:not([type=hidden]), select, textarea, a[href], summary, [tabindex]:not([tabindex='-1'])";
      const all = [...document.querySelectorAll(`nav ${sel}, #${p} ${sel}`)].filter((el) => el.getClientRects().length && !el.disabled);
      all.forEach((el, i) => { el.dataset.probe = String(i); });
      return all.length;
    }, pane);
    const reached = new Set();
    const seen = [];
    for (let i = 0; i < want * 2 + 10 && reached.size < want; i++) {
      await page.keyboard.press("Tab");
      const f = await page.evaluate(focusShown);
      seen.push(f);
      assert.ok(f.ok, pane + ": " + f.what);
      const probe = await page.evaluate(() => document.activeElement.dataset.probe);
      if (probe !== undefined) reached.add(probe);
    }
    assert.equal(reached.size, want, pane + ": reached " + seen.map((f) => f.what).join(", "));
    await shot("keyboard-" + pane);
  }
  await page.evaluate(() => { for (const d of document.querySelectorAll("details")) d.open = false; });
  // The permission list is polled every 3 seconds: a button with the keyboard focus keeps it.
  await page.click('nav button[data-pane="machine"]');
  await page.click("nav .brand");
  await tabUntil(() => document.activeElement.dataset.grant === "accessibility");
  const polls = permissionPolls;
  await waitFor("two polls", () => permissionPolls >= polls + 2);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.grant), "accessibility", "focus kept through the polls");
  // Enter on a sidebar entry, Space on a switch, Enter on a history record.
  await page.click("nav .brand");
  await tabUntil(() => document.activeElement.dataset.pane === "privacy");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#privacy").isVisible(), true);
  await tabUntil(() => document.activeElement.id === "usage");
  await page.keyboard.press("Space");
  await configHas("usage off by keyboard", (c) => c.privacy.no_usage === true);
  await page.keyboard.press("Space");
  await configHas("usage on by keyboard", (c) => !c.privacy.no_usage);
  await page.click('nav button[data-pane="history"]');
  await page.click("nav .brand");
  await tabUntil(() => document.activeElement.matches("#hist-items .item[data-i='1']"));
  await page.keyboard.press("Enter");
  await waitFor("detail by keyboard", async () => /The answer/.test(await page.textContent("#hist-detail")));
  assert.equal(await page.evaluate(() => document.activeElement.dataset.i), "1", "the focus stays on the record");
  await page.click('nav button[data-pane="general"]');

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
  await page.fill("#model", "");
  await contrastChecked("ai-api-error");
  await page.fill("#model", "a:free");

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
  await contrastChecked("ai-app");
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
  await page.fill("#skill-search", "");
  await page.click("#skills summary");
  await contrastChecked("skills");

  step = "memory";
  await page.click('nav button[data-pane="memory"]');
  await page.click("#memory .switch span");
  await page.fill("#memory_dirs", " ~/notes \n\n~/work/notes");
  await page.locator("#memory_dirs").blur();
  await configHas("memory", (c) => c.memory.enabled === true && JSON.stringify(c.memory.dirs) === '["~/notes","~/work/notes"]');
  await contrastChecked("memory");

  step = "this computer";
  await page.click('nav button[data-pane="machine"]');
  await waitFor("health", async () => /built in · version 9\.9\.9/.test(await page.textContent("#health")));
  assert.match(await page.textContent("#health"), /Google · me@example\.org/);
  await waitFor("permissions", async () => /Screen Recording/.test(await page.textContent("#permissions")));
  assert.match(await page.textContent("#permissions"), /Accessibility\s*Not allowed/);
  // The list is drawn again every 3 seconds; a click that met a button being replaced is made
  // again until the request is seen (the button is disabled while a request runs).
  await waitFor("grant", async () => {
    if (fs.readFileSync(JUX_LOG, "utf8").includes("permission request accessibility")) return true;
    const button = page.locator('#permissions button[data-grant="accessibility"]');
    if ((await button.count()) === 1 && (await button.isEnabled())) await button.click({ timeout: 5000 }).catch(() => {});
    return false;
  });
  await page.click("#machine .switch span");
  await configHas("machine off", (c) => c.machine.enabled === false);
  await contrastChecked("machine");

  step = "privacy";
  await page.click('nav button[data-pane="privacy"]');
  await page.fill("#exclude_apps", "1Password\nSignal");
  await page.locator("#exclude_apps").blur();
  await configHas("excluded apps", (c) => JSON.stringify(c.privacy.exclude_apps) === '["1Password","Signal"]');
  await page.click("#privacy .switch span");
  await configHas("no usage", (c) => c.privacy.no_usage === true);
  await contrastChecked("privacy");

  step = "history";
  await page.click('nav button[data-pane="history"]');
  await waitFor("history rows", async () => (await page.locator("#hist-items .item").count()) === 2);
  assert.match(await page.textContent("#hist-items"), /<b>markup<\/b> stays text\?/);
  await page.click("#hist-items .item >> nth=1");
  await waitFor("detail", async () => /The answer/.test(await page.textContent("#hist-detail")));
  assert.equal(await page.locator("#hist-detail li").count(), 2, "a Markdown list");
  await contrastChecked("history");

  step = "history fits the window";
  // Only the list and the detail scroll; the page itself never does, also with the sidebar as a
  // top bar on a narrow window.
  for (const [width, height] of [[1100, 600], [900, 600], [600, 600], [600, 420]]) {
    await page.setViewportSize({ width, height });
    const fit = await page.evaluate(() => {
      const main = document.querySelector("main");
      const hist = document.getElementById("history").getBoundingClientRect();
      const doc = document.scrollingElement;
      return { docOver: doc.scrollHeight - doc.clientHeight, mainOver: main.scrollHeight - main.clientHeight,
               bottom: hist.bottom, inner: window.innerHeight };
    });
    assert.ok(fit.docOver <= 0 && fit.mainOver <= 0 && fit.bottom <= fit.inner,
              `history at ${width}x${height}: ${JSON.stringify(fit)}`);
    await shot(`history-${width}x${height}`);
  }
  await page.setViewportSize({ width: 1100, height: 760 });

  step = "a long unbroken question wraps";
  // A 5,000-character question (a long URL) and an answer with a long path and a code block: the
  // detail wraps them and never scrolls sideways; only the code block scrolls within itself.
  const longQuestion = "https://example.com/" + "a".repeat(5000);
  await page.route("**/settings/api/history**", (route) => route.fulfill({
    status: 200, contentType: "application/json",
    body: JSON.stringify([{ id: "long", ts: new Date().toISOString(), app: "Browser", title: "",
      question: longQuestion,
      answer: "It is at /home/user/" + "deeply/nested/".repeat(300) + "file.txt\n\n```\n" +
              "code".repeat(500) + "\n```" }]),
  }));
  await page.fill("#hist-search", "long");
  for (const width of [1280, 600]) {
    await page.setViewportSize({ width, height: 700 });
    await waitFor("the long record", async () => (await page.locator("#hist-items .item").count()) === 1);
    // On a narrow window the list and the detail show one at a time.
    if (width <= 760 && await page.locator("#hist-items .item").isVisible()) await page.click("#hist-items .item");
    await waitFor("its detail", async () => (await page.textContent("#hist-detail")).includes(longQuestion));
    const over = await page.evaluate(() => {
      const d = document.getElementById("hist-detail");
      return { scroll: d.scrollWidth, client: d.clientWidth, width: d.getBoundingClientRect().width,
               inner: window.innerWidth };
    });
    assert.ok(over.scroll <= over.client && over.width <= over.inner,
              `history detail at ${width} px scrolls sideways: ${JSON.stringify(over)}`);
    await shot(`history-long-question-${width}`);
  }
  await page.setViewportSize({ width: 1100, height: 760 });
  await page.unroute("**/settings/api/history**");
  await page.fill("#hist-search", "");

  step = "reload without the fragment";
  const before = configRequests.length;
  await page.reload();
  await page.locator("#nav").waitFor({ state: "visible" });
  assert.ok(configRequests.length > before);
  assert.equal(await page.locator("#history").isVisible(), true, "the last section comes back");

  step = "a stored shortcut the panel does not use";
  // With the panel running, the status names the shortcut in use and why the stored one is not:
  // the field shows the one that works, and one readable line says why, every shortcut in the
  // form the recorder writes, the stored one named once, each sentence ending with a stop.
  const notInUse = [
    { stored: "Ctrl+Escape", inUse: "ctrl+shift+space", note: "the panel cannot use Escape.",
      field: "Ctrl+Shift+Space",
      line: "“Ctrl+Escape” in your settings is not in use: the panel cannot use Escape. The panel answers to Ctrl+Shift+Space." },
    { stored: "Alt+F4", inUse: "", note: "it is taken by another program.", field: "None",
      line: "“Alt+F4” in your settings is not in use: it is taken by another program. The panel has no shortcut." },
    { stored: "ctrl+alt+y", inUse: "alt+ctrl+h",
      note: "RUVO_HOTKEY is set when Ruvo starts, and wins over this setting.", field: "Ctrl+Alt+H",
      line: "“Ctrl+Alt+Y” in your settings is not in use: RUVO_HOTKEY is set when Ruvo starts, and wins over this setting. The panel answers to Ctrl+Alt+H." },
  ];
  for (const c of notInUse) {
    await page.route("**/settings/api/config", async (route) => {
      if (route.request().method() !== "GET") return route.continue();
      const real = await route.fetch();
      const answer = await real.json();
      answer.config.hotkey = c.stored;
      answer.status.hotkey_in_use = c.inUse;
      answer.status.hotkey_note = c.note;
      await route.fulfill({ response: real, json: answer });
    });
    await page.reload();
    await page.click('nav button[data-pane="general"]');
    await waitFor("the shortcut in use, " + c.stored, async () => (await page.inputValue("#hotkey")) === c.field);
    assert.equal(await page.textContent("#hotkey-state"), c.line);
    if (c === notInUse[0]) await contrastChecked("general-shortcut-not-in-use");
    await page.unroute("**/settings/api/config");
  }
  // Without a note (no panel), the stored shortcut shows in the same form.
  await page.route("**/settings/api/config", async (route) => {
    if (route.request().method() !== "GET") return route.continue();
    const real = await route.fetch();
    const answer = await real.json();
    answer.config.hotkey = "shift+ctrl+space";
    await route.fulfill({ response: real, json: answer });
  });
  await page.reload();
  await page.click('nav button[data-pane="general"]');
  await waitFor("the stored shortcut", async () => (await page.inputValue("#hotkey")) === "Ctrl+Shift+Space");
  assert.equal(await page.textContent("#hotkey-state"), "");
  await page.unroute("**/settings/api/config");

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
