// parts/now-strip.js: one line of what a device plays (or which app it
// shows), with the choices on its screen when it reports them. Runs on the
// page's one thread.

const NowStrip = {
  components: { TxIcon },
  props: { dev: Object },
  setup(props) {
    const apps = Vue.computed(() => capOf(props.dev, "apps"));
    const choices = Vue.computed(() => {
      const a = apps.value;
      if (!a || !Array.isArray(a.choices) || !shownOn(props.dev)) return [];
      return a.choices.filter((c) => c && c.id !== undefined);
    });
    return {
      apps, choices,
      lines: Vue.computed(() => nowLines(props.dev)),
      pick: (c) => cmd(props.dev, "apps", "pick", c.id),
    };
  },
  template: `
<div class="card now-strip">
  <div class="now-line">
    <tx-icon :name="lines.icon"/>
    <div class="now-text">
      <div class="now-head">{{ lines.head }}</div>
      <div v-if="lines.line" class="now-sub">{{ lines.line }}</div>
    </div>
  </div>
  <template v-if="choices.length">
    <h2 class="heading">On screen</h2>
    <div class="chips">
      <button v-for="c in choices" :key="c.id" class="chip" :class="{on: c.name === apps.focus}" :aria-pressed="String(c.name === apps.focus)" @click="pick(c)">{{ c.name }}</button>
    </div>
  </template>
</div>`,
};
