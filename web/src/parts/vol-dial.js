// parts/vol-dial.js: the jog dial, a modal card for turning a level: the
// level changes only by turning (one step per 8 degrees) and stops at both
// ends; it never jumps to where a finger lands. Also the send timing that
// the dial's owners share: the newest level of a burst of turns travels
// 250 ms after the burst's first turn, the rest on release. Runs on the
// page's one thread; timers are the page's own.

// How long after the first turn of a burst its newest level is sent.
const DIAL_SEND_MS = 250;

// How long the turning state outlasts the release.
const DIAL_RELEASE_MS = 600;

// The send timing of a dial's turns: turn(level) keeps the newest level
// and sends it 250 ms after the first turn of a burst; flush() sends a
// waiting level at once; cancel() drops it.
function dialBurst(send) {
  let timer = 0;
  let pending = null;
  const flush = () => {
    clearTimeout(timer);
    timer = 0;
    if (pending === null) return;
    const level = pending;
    pending = null;
    send(level);
  };
  return {
    turn(level) {
      pending = level;
      if (!timer) timer = setTimeout(flush, DIAL_SEND_MS);
    },
    flush,
    cancel() {
      clearTimeout(timer);
      timer = 0;
      pending = null;
    },
  };
}

// The dial's 12 wheel dots, as points round the grid's centre.
const DIAL_DOTS = Array.from({ length: 12 }, (_, i) => dialPoint(DIAL.wheel - 14, i * 30));

const VolDial = {
  components: { TxIcon },
  // label: the heading; target: what the dial turns (a device's name, or
  // "both zones"), for the names that screen readers give.
  props: { value: Number, max: Number, step: Number, label: String, target: String, muted: Boolean },
  emits: ["turn", "grab", "release", "step", "mute", "close"],
  setup(props, { emit }) {
    const hold = Vue.ref(null);
    const svg = Vue.ref(null);
    let lastTurn = null;

    const range = Vue.computed(() => volRange({ step: props.step, max: props.max }));
    const level = Vue.computed(() => (typeof props.value === "number" ? props.value : 0));
    const angle = Vue.computed(() => -DIAL.sweep / 2 + DIAL.sweep * dialFraction(level.value, range.value.max));
    const fill = Vue.computed(() =>
      dialFraction(level.value, range.value.max) > 0.002 ? dialArc(DIAL.track, -DIAL.sweep / 2, angle.value) : ""
    );
    const knob = Vue.computed(() => dialPoint(DIAL.track, angle.value));
    const wheel = Vue.computed(() => dialWheelDeg(level.value, range.value.step, hold.value));
    const shown = Vue.computed(() => (props.muted ? "Muted" : fmt(props.value)));

    // The pointer's place from the centre in grid units.
    function place(e) {
      const r = svg.value.getBoundingClientRect();
      const k = DIAL.size / (r.width || DIAL.size);
      return { x: (e.clientX - r.left) * k - DIAL.size / 2, y: (e.clientY - r.top) * k - DIAL.size / 2 };
    }
    function down(e) {
      const p = place(e);
      const h = dialGrab(p.x, p.y, level.value);
      if (!h) return;
      e.preventDefault();
      hold.value = h;
      lastTurn = level.value;
      try {
        svg.value.setPointerCapture(e.pointerId);
      } catch (err) {}
      emit("grab");
    }
    function move(e) {
      if (!hold.value) return;
      const p = place(e);
      const r = dialMove(hold.value, p.x, p.y, range.value.step, range.value.max);
      hold.value = r.hold;
      if (r.level !== lastTurn) {
        lastTurn = r.level;
        emit("turn", r.level);
      }
    }
    function up() {
      if (!hold.value) return;
      hold.value = null;
      emit("release");
    }
    // The arrow keys step like "−" and "+".
    function arrow(e) {
      const dir = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 }[e.key];
      if (!dir) return;
      e.preventDefault();
      emit("step", dir);
    }
    return {
      DIAL, DIAL_DOTS, svg, hold, fill, knob, wheel, shown, range,
      track: dialArc(DIAL.track, -DIAL.sweep / 2, DIAL.sweep / 2),
      ends: { low: dialPoint(DIAL.track + 4, -DIAL.sweep / 2 - 12), high: dialPoint(DIAL.track + 4, DIAL.sweep / 2 + 12) },
      down, move, up, arrow, fmt,
      name: Vue.computed(() => "Volume, " + (props.target || props.label)),
      stepDown: () => emit("step", -1),
      stepUp: () => emit("step", 1),
    };
  },
  template: `
<div class="modal" @click.self="$emit('close')">
  <div class="card modal-card dial-card" role="dialog" v-dialog="() => $emit('close')" :aria-label="name">
    <div class="dial-head"><h2 class="heading">{{ label }}</h2><button class="link dial-done" @click="$emit('close')">Done</button></div>
    <svg ref="svg" class="dial" :viewBox="'0 0 ' + DIAL.size + ' ' + DIAL.size" tabindex="0" data-autofocus
      role="slider" :aria-label="name" aria-valuemin="0" :aria-valuemax="range.max" :aria-valuenow="typeof value === 'number' ? value : null"
      :aria-valuetext="shown" @keydown="arrow"
      @pointerdown="down" @pointermove="move" @pointerup="up" @pointercancel="up" @lostpointercapture="up">
      <path class="dial-track" :d="track"/>
      <path v-if="fill" class="dial-fill" :d="fill"/>
      <circle class="dial-knob" :cx="knob.x" :cy="knob.y" :r="DIAL.knob"/>
      <g :transform="'rotate(' + wheel.toFixed(2) + ' ' + DIAL.size / 2 + ' ' + DIAL.size / 2 + ')'">
        <circle class="dial-wheel" :cx="DIAL.size / 2" :cy="DIAL.size / 2" :r="DIAL.wheel"/>
        <circle v-for="(p, i) in DIAL_DOTS" :key="i" class="dial-dot" :cx="p.x" :cy="p.y" r="3"/>
      </g>
      <text class="dial-value" data-dial-value :x="DIAL.size / 2" :y="DIAL.size / 2 + 4" text-anchor="middle">{{ shown }}</text>
      <text class="dial-note" :x="DIAL.size / 2" :y="DIAL.size / 2 + 26" text-anchor="middle">{{ hold ? "turning…" : "spin to change" }}</text>
      <text class="dial-end" :x="ends.low.x" :y="ends.low.y" text-anchor="middle">0</text>
      <text class="dial-end" :x="ends.high.x" :y="ends.high.y" text-anchor="middle">{{ fmt(range.max) }}</text>
    </svg>
    <div class="vol-keys dial-keys">
      <button class="key" :class="{lit: muted}" :aria-label="'Mute, ' + (target || label)" :aria-pressed="String(muted)" @click="$emit('mute')"><tx-icon name="mute"/></button>
      <button class="key" :aria-label="'Volume down, ' + (target || label)" v-repeat="stepDown">−</button>
      <button class="key" :aria-label="'Volume up, ' + (target || label)" v-repeat="stepUp">+</button>
    </div>
  </div>
</div>`,
};
