// head.js: the colour themes. Runs in the page head before the body is
// drawn, so that the page never shows a frame in the wrong colours; its
// functions are window functions, used again by the Setup tab once the
// framework runs. Pure apart from txApplyCustom and txPaintTheme, which
// touch the page and the browser's storage.

// The built-in palettes, by theme ID; "coral" is the default.
const TX_THEMES = {
  coral: {
    "bg": "#0e1220", "panel": "#171c2e", "key": "#212840", "key-hi": "#2b3352", "line": "#262d45",
    "text": "#eceef5", "dim": "#8e96ad", "accent": "#ff6b5b", "accent-ink": "#2a0905", "on": "#4fd1c5",
    "off": "#e5484d", "bar": "rgba(14, 18, 32, 0.94)", "warn-bg": "#3a1726", "warn-line": "#6e2a40",
    "warn-text": "#ffd6de",
  },
  violet: {
    "bg": "#121214", "panel": "#1c1c21", "key": "#26262d", "key-hi": "#31313a", "line": "#2c2c33",
    "text": "#eaeaf0", "dim": "#8f8f9c", "accent": "#8b7cff", "accent-ink": "#0f0b2a", "on": "#5ee6a8",
    "off": "#f06a7a", "bar": "rgba(18, 18, 20, 0.94)", "warn-bg": "#391c26", "warn-line": "#6a2d3f",
    "warn-text": "#ffd6df",
  },
  classic: {
    "bg": "#111214", "panel": "#1b1d21", "key": "#25282d", "key-hi": "#30343a", "line": "#2e3137",
    "text": "#e9e7e3", "dim": "#8d9097", "accent": "#e8b04b", "accent-ink": "#1a1206", "on": "#5fd08a",
    "off": "#e0625a", "bar": "rgba(17, 18, 20, 0.94)", "warn-bg": "#3a1f1d", "warn-line": "#6b302b",
    "warn-text": "#ffd9d5",
  },
};

// The custom colours a user starts from.
const TX_CUSTOM_START = { bg: "#0f1714", key: "#213029", accent: "#c9a961", text: "#ecebe3" };

// The variables a custom palette sets on the page.
const TX_CUSTOM_VARS = ["bg", "panel", "key", "key-hi", "line", "text", "dim", "accent", "accent-ink", "bar"];

// A colour "#rgb" or "#rrggbb" as [r, g, b]; anything else is black.
function txRGB(c) {
  const s = String(c || "");
  if (/^#[0-9a-f]{6}$/i.test(s)) return [1, 3, 5].map((i) => parseInt(s.slice(i, i + 2), 16));
  if (/^#[0-9a-f]{3}$/i.test(s)) return [1, 2, 3].map((i) => parseInt(s[i] + s[i], 16));
  return [0, 0, 0];
}

function txHex(rgb) {
  return "#" + rgb.map((v) => v.toString(16).padStart(2, "0")).join("");
}

// Each channel of a moved towards b by the fraction t, rounded, in 0..255.
function txMix(a, b, t) {
  const x = txRGB(a);
  const y = txRGB(b);
  return txHex(x.map((v, i) => Math.min(255, Math.max(0, Math.round(v + (y[i] - v) * t)))));
}

// The relative luminance of a colour (sRGB).
function txLuminance(c) {
  const lin = txRGB(c).map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
}

// The palette derived from custom colours {bg, key, accent, text}: the
// variables of TX_CUSTOM_VARS; the others stay those of "coral".
function txThemeVars(c) {
  c = c || {};
  const bg = txRGB(c.bg);
  return {
    "bg": txHex(bg),
    "panel": txMix(c.bg, c.key, 0.5),
    "key": txHex(txRGB(c.key)),
    "key-hi": txMix(c.key, c.text, 0.1),
    "line": txMix(c.bg, c.text, 0.12),
    "text": txHex(txRGB(c.text)),
    "dim": txMix(c.text, c.bg, 0.42),
    "accent": txHex(txRGB(c.accent)),
    "accent-ink": txLuminance(c.accent) > 0.4 ? txMix(c.accent, "#000000", 0.85) : "#ffffff",
    "bar": "rgba(" + bg.join(", ") + ", 0.94)",
  };
}

// The stored custom colours, or the starting ones.
function txStoredCustom(raw) {
  let c = null;
  try {
    c = JSON.parse(raw);
  } catch (e) {}
  return c && typeof c === "object" && c.bg ? c : Object.assign({}, TX_CUSTOM_START);
}

// Which theme the page shows for the stored "theme" and "themeCustom":
// {mark, custom} with mark the built-in theme that marks the page and
// custom the colours to lay over it (null for a built-in theme).
function txThemeChoice(theme, customRaw) {
  const t = theme === "brass" ? "custom" : theme || "coral";
  if (t === "custom") {
    const c = txStoredCustom(customRaw);
    return { mark: "coral", custom: c };
  }
  return { mark: TX_THEMES[t] ? t : "coral", custom: null };
}

// Sets the derived palette of custom colours on the page.
function txApplyCustom(c) {
  const vars = txThemeVars(c);
  const st = document.documentElement.style;
  for (const k of TX_CUSTOM_VARS) st.setProperty("--" + k, vars[k]);
}

// Removes the custom palette from the page.
function txClearCustom() {
  const st = document.documentElement.style;
  for (const k of TX_CUSTOM_VARS) st.removeProperty("--" + k);
}

// Marks the page with a built-in theme and sets the browser's theme colour.
function txMarkTheme(mark, color) {
  document.documentElement.dataset.theme = mark;
  const meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute("content", color);
}

// The style rules that give the page marked with a built-in theme that
// theme's palette.
function txThemeCSS() {
  return Object.keys(TX_THEMES)
    .map((id) => ":root[data-theme=\"" + id + "\"]{" +
      Object.entries(TX_THEMES[id]).map(([k, v]) => "--" + k + ":" + v + ";").join("") + "}")
    .join("\n");
}

// Paints the stored theme; storage that cannot be read leaves the default.
function txPaintTheme() {
  let theme = "";
  let custom = "";
  try {
    theme = localStorage.getItem("theme") || "";
    custom = localStorage.getItem("themeCustom") || "";
  } catch (e) {}
  const style = document.createElement("style");
  style.textContent = txThemeCSS();
  document.head.appendChild(style);
  const choice = txThemeChoice(theme, custom);
  if (choice.custom) {
    txApplyCustom(choice.custom);
    txMarkTheme(choice.mark, txThemeVars(choice.custom).bg);
  } else {
    txMarkTheme(choice.mark, TX_THEMES[choice.mark].bg);
  }
}

if (typeof document !== "undefined") txPaintTheme();
