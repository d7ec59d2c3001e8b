// screens/remote.js: the Remote tab.
const TxRemote = {
  setup() {
    return { S };
  },
  template: `<section class="screen" data-screen="remote"></section>`,
};
