// The virtual-microphone driver: installing and loading it, and its two
// devices on one clock.
#include "hal/world/world_impl.hpp"

namespace hal::sim {

void World::Impl::driver_devices(bool present) {
    Device* mic = device_by_uid(kDriverMicUid);
    Device* loop = device_by_uid(kDriverLoopbackUid);
    if (!present) {
        if (mic) remove_device(mic->id);
        if (loop) remove_device(loop->id);
        return;
    }
    if (mic || loop) return;
    DeviceSpec l;
    l.uid = kDriverLoopbackUid;
    l.name = kDriverLoopbackName;
    l.output_channels = 2;
    l.buffer_frames = 512;
    l.min_buffer_frames = 64;
    l.max_buffer_frames = 4096;
    l.transport = kTransportVirtual;
    l.clock = "velmo-driver";
    DeviceSpec m = l;
    m.uid = kDriverMicUid;
    m.name = kDriverMicName;
    m.output_channels = 0;
    m.input_channels = 2;
    add_device(l);
    add_device(m);
}

void World::driver_install(const std::string& version) {
    Lock lk(impl_->mu);
    impl_->driver.installed = true;
    impl_->driver.version = version;
    impl_->share_driver();
}

void World::driver_uninstall() {
    Lock lk(impl_->mu);
    impl_->driver_devices(false);
    impl_->driver = {};
    impl_->share_driver();
    impl_->join_retired(lk);
}

void World::driver_load() {
    Lock lk(impl_->mu);
    if (!impl_->driver.installed) return;
    impl_->driver.loaded = true;
    impl_->driver_devices(true);
    impl_->share_driver();
}

void World::driver_unload() {
    Lock lk(impl_->mu);
    impl_->driver.loaded = false;
    impl_->driver_devices(false);
    impl_->share_driver();
    impl_->join_retired(lk);
}

DriverState World::driver() const {
    Lock lk(impl_->mu);
    return impl_->driver;
}

}  // namespace hal::sim
