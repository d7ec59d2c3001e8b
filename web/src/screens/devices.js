// screens/devices.js: the Devices tab.
const TxDevices = {
  setup() {
    return { S };
  },
  template: `<section class="screen" data-screen="devices"></section>`,
};
