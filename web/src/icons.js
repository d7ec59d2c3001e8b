// icons.js: the line icons of the page and the component that draws them.

// Line icons on a 24-unit grid, drawn as paths.
const ICONS = {
  remote: "M8 2h8a2 2 0 0 1 2 2v16a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zM12 6.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5zM9.5 15h1M13.5 15h1M9.5 18h1M13.5 18h1",
  devices: "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z",
  power: "M12 3v8M7.1 6.3a7 7 0 1 0 9.8 0",
  mute: "M4 9h4l5-4v14l-5-4H4zM16.5 9.5l5 5M21.5 9.5l-5 5",
  tv: "M3 5h18v11H3zM8 20h8M12 16v4",
  receiver: "M2 8h20v9H2zM6 12.5h4M15.5 12.5a1.5 1.5 0 1 0 3 0a1.5 1.5 0 1 0-3 0M5 17v2M19 17v2",
  speaker: "M7 2h10v20H7zM12 13a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5zM12 6h.01",
  player: "M3 8h18v8H3zM10 10.5v3l3-1.5z",
  light: "M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9V16h7v-2.1A6 6 0 0 0 12 3z",
  plug: "M9 2v5M15 2v5M6 7h12v4a6 6 0 0 1-12 0zM12 17v5",
  setup: "M12 8.5a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0-7zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1l2.1-2.1M17 7l2.1-2.1",
  dial: "M5.6 18.4A9 9 0 1 1 18.4 18.4M12 13l3.5-3.5M12 13h.01",
  up: "M6 15l6-6l6 6",
  down: "M6 9l6 6l6-6",
  left: "M15 6l-6 6l6 6",
  right: "M9 6l6 6l-6 6",
  back: "M9 7l-5 5l5 5M4 12h11a5 5 0 0 1 0 10h-2",
  home: "M3 11l9-8l9 8M5 9.5V21h14V9.5",
  menu: "M4 6h16M4 12h16M4 18h16",
  info: "M12 3a9 9 0 1 0 0.01 0zM12 11v6M12 7.5v0.5",
  play: "M7 4l13 8l-13 8z",
  pause: "M7 4h3v16H7zM14 4h3v16h-3z",
  prev: "M6 5v14M19 5l-10 7l10 7z",
  next: "M18 5v14M5 5l10 7l-10 7z",
  rew: "M11 6l-8 6l8 6zM21 6l-8 6l8 6z",
  ff: "M3 6l8 6l-8 6zM13 6l8 6l-8 6z",
  tv: "M3 5h18v12H3zM8 21h8M12 17v4",
  receiver: "M2 7h20v10H2zM6 12h.01M16 12a2 2 0 1 0 0.01 0M5 17v2M19 17v2",
  speaker: "M6 2h12v20H6zM12 14a3 3 0 1 0 0.01 0M12 6v.01",
  player: "M3 8h18v8H3zM7 12h4M16 12h.01",
  light: "M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9V16h7v-2.1A6 6 0 0 0 12 3z",
  plug: "M9 2v5M15 2v5M6 7h12v4a6 6 0 0 1-12 0zM12 17v5",
  note: "M9 18V5l11-2v13M9 18a3 3 0 1 1-3-3a3 3 0 0 1 3 3zM20 16a3 3 0 1 1-3-3a3 3 0 0 1 3 3z",
};

// The icon of a device kind; the TV icon for any other kind.
function kindIcon(kind) {
  return ["tv", "receiver", "speaker", "player", "light", "plug"].includes(kind) ? kind : "tv";
}

const TxIcon = {
  props: { name: String },
  setup(props) {
    return { d: Vue.computed(() => ICONS[props.name] || "") };
  },
  template: `<svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path :d="d"/></svg>`,
};
