// What the card shows for each Status, in English and Spanish and on the
// platforms whose catalog entries differ, and what the page asks of the backend.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { catalog } from "../lib/page-files.mjs";
import { readCard, status, useBrowser, withPopover } from "../lib/harness.mjs";

const browser = useBrowser();

const OFF_POWER = { en: "Turn on cleaning", es: "Encender limpieza" };
const ON_POWER = { en: "Turn off cleaning", es: "Apagar limpieza" };

// One row per Status of the render table. Issue rows have both flags false.
// action: [label, command] or null.
const ROWS = {
  linux: {
    en: [
      ["permissionDenied", "No permission", "Check microphone access in your system settings.", null],
      ["virtualMicMissing", "No sound server", "Quenda needs PulseAudio or PipeWire running.", null],
      ["microphoneMissing", "No microphone", "Connect a microphone. Cleaning starts on its own.", null],
      ["deviceFailure", "Audio error", "Turn it off and on again. If it persists, restart Quenda.", null],
      ["turning", "Turning on", "Loading the cleaning model.", null],
      ["running", "On", "CABLE Output receives your voice without background noise.", null],
      ["off", "Off", "Turn on to send your voice without noise to CABLE Output.", null],
    ],
    es: [
      ["permissionDenied", "Sin permiso", "Revisa el acceso al micrófono en tu sistema.", null],
      ["virtualMicMissing", "Sin servidor de audio", "Quenda necesita PulseAudio o PipeWire activo.", null],
      ["microphoneMissing", "Sin micrófono", "Conecta un micrófono. La limpieza arranca sola.", null],
      ["deviceFailure", "Error de audio", "Apaga y enciende de nuevo. Si sigue, reinicia Quenda.", null],
      ["turning", "Encendiendo", "Cargando el modelo de limpieza.", null],
      ["running", "Encendido", "CABLE Output recibe tu voz sin ruido de fondo.", null],
      ["off", "Apagado", "Enciende para enviar tu voz sin ruido a CABLE Output.", null],
    ],
  },
  windows: {
    en: [
      ["permissionDenied", "No permission", "Allow the microphone in Privacy & Security.", ["Open Settings", "open_privacy_settings"]],
      ["virtualMicMissing", "VB-CABLE missing", "Install VB-CABLE to send your clean voice.", ["Download", "open_driver_download"]],
      ["microphoneMissing", "No microphone", "Connect a microphone. Cleaning starts on its own.", null],
      ["deviceFailure", "Audio error", "Turn it off and on again. If it persists, restart Quenda.", null],
    ],
    es: [
      ["permissionDenied", "Sin permiso", "Permite el micrófono en Privacidad y seguridad.", ["Abrir Configuración", "open_privacy_settings"]],
      ["virtualMicMissing", "Falta VB-CABLE", "Instala VB-CABLE para enviar tu voz limpia.", ["Descargar", "open_driver_download"]],
    ],
  },
  macos: {
    en: [
      ["permissionDenied", "No permission", "Allow the microphone in Privacy & Security.", ["Open Settings", "open_privacy_settings"]],
      ["virtualMicMissing", "Driver missing", "Reinstall Quenda to restore CABLE Output.", ["Download", "open_driver_download"]],
    ],
  },
};

function statusFor(row) {
  if (row === "turning") return status({ turningOn: true });
  if (row === "running") return status({ running: true });
  if (row === "off") return status();
  return status({ issue: row });
}

function expectedCard(language, [row, heading, body, action]) {
  const running = row === "running";
  return {
    heading,
    body,
    action: action && action[0],
    classes: running ? ["on"] : row === "turning" ? ["turning"] : row === "off" ? [] : ["issue"],
    power: {
      disabled: row === "turning",
      label: running ? ON_POWER[language] : OFF_POWER[language],
      pressed: running ? "true" : "false",
    },
    meterShown: running,
    mic: {
      name: "Studio Mic",
      title: "Studio Mic",
      label: language === "en" ? "Microphone: Studio Mic. Change" : "Micrófono: Studio Mic. Cambiar",
    },
  };
}

for (const [platform, languages] of Object.entries(ROWS)) {
  for (const [language, rows] of Object.entries(languages)) {
    describe(`render table, ${platform}, ${language}`, () => {
      for (const row of rows) {
        test(row[0], () =>
          withPopover(browser, { platform, language, status: statusFor(row[0]) }, async ({ page, commands }) => {
            assert.deepEqual(await readCard(page), expectedCard(language, row));
            if (row[3]) {
              await page.click("#action");
              assert.deepEqual((await commands()).at(-1), { command: row[3][1], args: {} });
            }
          }),
        );
      }
    });
  }
}

test("the same rows arrive as status events one after another", () =>
  withPopover(browser, { language: "es" }, async ({ page, emit }) => {
    for (const row of ROWS.linux.es) {
      await emit("status", statusFor(row[0]));
      assert.deepEqual(await readCard(page), expectedCard("es", row), row[0]);
    }
  }));

test("an issue keeps the classes and the power button of the flags", async (t) => {
  const cases = [
    {
      status: status({ running: true, issue: "deviceFailure" }),
      heading: "Audio error",
      classes: ["on", "issue"],
      power: { disabled: false, label: "Turn off cleaning", pressed: "true" },
      meterShown: true,
    },
    {
      status: status({ turningOn: true, issue: "microphoneMissing" }),
      heading: "No microphone",
      classes: ["turning", "issue"],
      power: { disabled: true, label: "Turn on cleaning", pressed: "false" },
      meterShown: false,
    },
    {
      // A code this page does not know: the flags choose the copy.
      status: status({ running: true, issue: "somethingNew" }),
      heading: "On",
      classes: ["on", "issue"],
      power: { disabled: false, label: "Turn off cleaning", pressed: "true" },
      meterShown: true,
    },
    {
      status: status({ issue: "constructor" }),
      heading: "Off",
      classes: ["issue"],
      power: { disabled: false, label: "Turn on cleaning", pressed: "false" },
      meterShown: false,
    },
  ];
  await withPopover(browser, { platform: "windows" }, async ({ page, emit }) => {
    for (const c of cases) {
      await t.test(`${c.status.issue}, running ${c.status.running}, turning ${c.status.turningOn}`, async () => {
        await emit("status", c.status);
        const card = await readCard(page);
        assert.equal(card.heading, c.heading);
        assert.equal(card.action, null);
        assert.deepEqual(card.classes, c.classes);
        assert.deepEqual(card.power, c.power);
        assert.equal(card.meterShown, c.meterShown);
      });
    }
  });
});

test("start: subscribes to status and level before asking for the status, sets language and platform", () =>
  withPopover(browser, { language: "es", platform: "linux" }, async ({ page, calls }) => {
    assert.deepEqual(await calls(), [{ listen: "status" }, { listen: "level" }, { command: "status", args: {} }]);
    const root = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      platform: document.documentElement.dataset.platform,
      meter: document.getElementById("meter").getAttribute("aria-label"),
      picker: document.getElementById("picker").getAttribute("aria-label"),
    }));
    assert.deepEqual(root, { lang: "es", platform: "linux", meter: "Nivel de entrada", picker: "Micrófono a limpiar" });
  }));

test("power: a click asks for a toggle; disabled while turning on; enabled again when running", () =>
  withPopover(browser, {}, async ({ page, emit, commands }) => {
    await page.click("#power");
    assert.deepEqual((await commands()).at(-1), { command: "toggle", args: {} });

    await emit("status", status({ turningOn: true }));
    await page.click("#power", { force: true });
    assert.equal((await commands()).filter((c) => c.command === "toggle").length, 1);

    await emit("status", status({ running: true }));
    assert.equal((await readCard(page)).power.disabled, false);
    await page.click("#power");
    assert.equal((await commands()).filter((c) => c.command === "toggle").length, 2);
  }));

test("microphone: the name in use, or the no-microphone text", async (t) => {
  const cases = [
    ["en", "USB Audio", "USB Audio", "Microphone: USB Audio. Change"],
    ["en", null, "No microphone", "Microphone: No microphone. Change"],
    ["es", null, "Sin micrófono", "Micrófono: Sin micrófono. Cambiar"],
  ];
  for (const [language, microphone, name, label] of cases) {
    await t.test(`${language}, ${microphone}`, () =>
      withPopover(browser, { language, status: status({ microphone }) }, async ({ page }) => {
        assert.deepEqual((await readCard(page)).mic, { name, title: name, label });
      }),
    );
  }
});

test("texts: a missing key shows the key, unfilled placeholders stay, markup stays text", () => {
  const messages = catalog("en");
  delete messages["state.off"];
  delete messages["power.turnOn"];
  messages["body.off"] = "Send to {mic} over {route}.";
  messages["state.on"] = "<b>On</b> & {db}";
  messages["body.on"] = "<img src=x>{mic}";
  return withPopover(browser, { messages, virtualMic: "Cable <i>Out</i>" }, async ({ page, emit }) => {
    let card = await readCard(page);
    assert.equal(card.heading, "state.off");
    assert.equal(card.body, "Send to Cable <i>Out</i> over {route}.");
    assert.equal(card.power.label, "power.turnOn");

    await emit("status", status({ running: true }));
    card = await readCard(page);
    assert.equal(card.heading, "<b>On</b> & {db}");
    assert.equal(card.body, "<img src=x>Cable <i>Out</i>");
    assert.equal(await page.locator("#card b, #card img, #card i:not(.glyph i, .bars i)").count(), 0);
  });
});

test("action link: a plain action key serves every platform, but only issues with a command get one", async (t) => {
  const messages = { ...catalog("en"), "issue.permission.action": "Fix it", "issue.noMicrophone.action": "Plug in" };
  const cases = [
    ["permissionDenied", "Fix it", "open_privacy_settings"],
    ["virtualMicMissing", null, null],
    ["microphoneMissing", null, null],
  ];
  for (const [issue, label, command] of cases) {
    await t.test(issue, () =>
      withPopover(browser, { messages, status: status({ issue }) }, async ({ page, commands }) => {
        assert.equal((await readCard(page)).action, label);
        if (label) {
          await page.click("#action");
          assert.deepEqual((await commands()).at(-1), { command, args: {} });
        }
      }),
    );
  }
});

test("texts: the platform's own entry wins over the plain key", () => {
  const messages = { ...catalog("en"), "state.off.linux": "Off here", "mic.none.linux": "Nothing plugged" };
  return withPopover(browser, { messages, status: status({ microphone: null }) }, async ({ page }) => {
    const card = await readCard(page);
    assert.equal(card.heading, "Off here");
    assert.equal(card.mic.name, "Nothing plugged");
  });
});
