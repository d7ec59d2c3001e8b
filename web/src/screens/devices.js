// screens/devices.js: the Devices tab: the list, the add view or one
// device's page, following S.addMode and S.deviceId. Opening a device
// fills its settings form. Runs on the page's one thread.
const TxDevices = {
  components: { DeviceList, AddDevice, DevicePage },
  setup() {
    // A device opened before its record arrived (just added) is filled
    // once the record is there.
    Vue.watch(
      () => [S.deviceId, !!S.devices[S.deviceId]],
      ([id, has]) => {
        if (id && (S.edit.id !== id || (has && !S.edit.loaded))) fillEdit(id);
      },
      { immediate: true }
    );
    return { S };
  },
  template: `
<section class="screen" data-screen="devices">
  <add-device v-if="S.addMode"/>
  <device-page v-else-if="S.deviceId && S.devices[S.deviceId]" :key="S.deviceId" :dev="S.devices[S.deviceId]"/>
  <device-list v-else/>
</section>`,
};
