// screens/devices.js: the Devices tab: the list, the add view or one
// device's page, following S.addMode and S.deviceId. Opening a device
// fills its settings form; changes of its record refill the untouched boxes. Runs on the page's one thread.
const TxDevices = {
  components: { DeviceList, AddDevice, DevicePage },
  setup() {
    // A device opened before its record arrived (just added) is filled
    // once the record is there.
    // The form is filled again each time a page opens, even the same
    // device's after the list.
    Vue.watch(
      () => [S.deviceId, !!S.devices[S.deviceId]],
      ([id, has], before) => {
        if (id && (!before || before[0] !== id || S.edit.id !== id || (has && !S.edit.loaded))) fillEdit(id);
      },
      { immediate: true }
    );
    Vue.watch(() => S.devices[S.deviceId], refillEdit);
    return { S };
  },
  template: `
<section class="screen" data-screen="devices">
  <add-device v-if="S.addMode"/>
  <device-page v-else-if="S.deviceId && S.devices[S.deviceId]" :key="S.deviceId" :dev="S.devices[S.deviceId]"/>
  <device-list v-else/>
</section>`,
};
