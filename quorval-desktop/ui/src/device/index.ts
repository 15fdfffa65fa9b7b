export { DeviceChip } from "./DeviceChip";
export { DeviceSettingsTab, useDeviceTabAvailable } from "./DeviceSettings";
export { useDeviceWorkStore } from "./deviceWorkStore";
export { useDeviceList, type DeviceEntry } from "./devices";
