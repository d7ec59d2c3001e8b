// screens/setup.js: the Setup tab.
const TxSetup = {
  setup() {
    return { S, WORD, unpair };
  },
  template: `
<section class="screen" data-screen="setup">
  <section v-if="S.token" class="card">
    <button class="btn wide" @click="unpair">Unpair this {{ WORD }}</button>
  </section>
</section>`,
};
