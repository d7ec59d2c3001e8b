// parts/receiver/extras.js: the `receiver-extras` component of the
// remote's volume card: the compact sound presets and the "Speakers &
// equalizer" row that opens the speaker panel and the equalizer (open or
// closed as this browser last left it). Runs on the page's one thread.

const ReceiverExtras = {
  components: { SoundPresets, SpeakerPanel, EqPanel },
  props: { dev: Object },
  setup(props) {
    const open = Vue.ref(store.get("showSpeakers") === "1");
    const tone = Vue.computed(() => hasCap(props.dev, "tone"));
    return {
      open, tone, hasCap,
      toggle() {
        open.value = !open.value;
        store.set("showSpeakers", open.value ? "1" : "0");
      },
    };
  },
  template: `
<sound-presets v-if="hasCap(dev, 'soundmode') || tone" :dev="dev" compact/>
<template v-if="hasCap(dev, 'speakers')">
  <div class="rx-speakers-row" data-speakers-row>
    <span>{{ tone ? "Speakers & equalizer" : "Speakers" }}</span>
    <a href="" @click.prevent="toggle">{{ open ? "Hide" : "Show all" }}</a>
  </div>
  <template v-if="open">
    <speaker-panel :rx="dev" flat/>
    <eq-panel v-if="tone" :rx="dev" flat/>
  </template>
</template>`,
};
