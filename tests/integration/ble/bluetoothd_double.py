#!/usr/bin/python3
"""A small stand-in for bluetoothd on a private bus, for the BlueZ backend
tests: one adapter (hci0) with GattManager1 and LEAdvertisingManager1,
devices the test connects and disconnects, and a control interface
(org.quillmere.Test on /org/quillmere/test) through which the test plays
the phones: notify subscriptions, reads and writes with BlueZ 5.66's options.
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
ADAPTER = "/org/bluez/hci0"
OM = "org.freedesktop.DBus.ObjectManager"
PROPS = "org.freedesktop.DBus.Properties"
CHR = "org.bluez.GattCharacteristic1"
SVC = "org.bluez.GattService1"
ADV = "org.bluez.LEAdvertisement1"


class Failed(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.Failed"


class AlreadyExists(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.AlreadyExists"


class DoesNotExist(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.DoesNotExist"


def plain(v):
    """dbus values to JSON-friendly ones."""
    if isinstance(v, (dbus.Array, list)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Byte, dbus.UInt16, dbus.UInt32, dbus.Int32, dbus.Int64, dbus.UInt64)):
        return int(v)
    return str(v)


class Root(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, "/")
        self.state = state

    @dbus.service.method(OM, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        out = {}
        if self.state.with_adapter:
            out[ADAPTER] = {
                "org.bluez.Adapter1": {"Powered": dbus.Boolean(self.state.powered), "Address": "00:11:22:33:44:55"},
                "org.bluez.GattManager1": {},
                "org.bluez.LEAdvertisingManager1": {},
            }
        for path, dev in self.state.devices.items():
            out[path] = {"org.bluez.Device1": dev.props()}
        return out

    @dbus.service.signal(OM, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, ifaces):
        pass

    @dbus.service.signal(OM, signature="oas")
    def InterfacesRemoved(self, path, ifaces):
        pass


class Device(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.connected = True

    def props(self):
        return {"Connected": dbus.Boolean(self.connected), "Adapter": dbus.ObjectPath(ADAPTER)}

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Adapter(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, ADAPTER)
        self.bus = bus
        self.state = state

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if iface == "org.bluez.Adapter1" and name == "Powered":
            return dbus.Boolean(self.state.powered)
        raise Failed("no such property")

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"Powered": dbus.Boolean(self.state.powered)}

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    @dbus.service.method("org.bluez.GattManager1", in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterApplication(self, path, options, sender=None, ok=None, err=None):
        key = (sender, str(path))
        if key in self.state.apps:
            err(AlreadyExists("already registered"))
            return
        obj = self.bus.get_object(sender, path, introspect=False)

        def got(objects):
            self.state.apps[key] = {str(p): plain(i) for p, i in objects.items()}
            self.state.app_owner = sender
            self.state.registrations += 1
            ok()

        obj.GetManagedObjects(dbus_interface=OM, reply_handler=got,
                              error_handler=lambda e: err(Failed(str(e))))

    @dbus.service.method("org.bluez.GattManager1", in_signature="o", sender_keyword="sender")
    def UnregisterApplication(self, path, sender=None):
        if self.state.apps.pop((sender, str(path)), None) is None:
            raise DoesNotExist("not registered")

    @dbus.service.method("org.bluez.LEAdvertisingManager1", in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterAdvertisement(self, path, options, sender=None, ok=None, err=None):
        key = (sender, str(path))
        if key in self.state.adverts:
            err(AlreadyExists("already registered"))
            return
        obj = self.bus.get_object(sender, path, introspect=False)

        def got(props):
            self.state.adverts[key] = plain(props)
            ok()

        obj.GetAll(ADV, dbus_interface=PROPS, reply_handler=got, error_handler=lambda e: err(Failed(str(e))))

    @dbus.service.method("org.bluez.LEAdvertisingManager1", in_signature="o", sender_keyword="sender")
    def UnregisterAdvertisement(self, path, sender=None):
        if self.state.adverts.pop((sender, str(path)), None) is None:
            raise DoesNotExist("not registered")


class Control(dbus.service.Object):
    IFACE = "org.quillmere.Test"

    def __init__(self, bus, state, root, adapter):
        super().__init__(bus, "/org/quillmere/test")
        self.bus = bus
        self.state = state
        self.root = root
        self.adapter = adapter

    def _chr(self, uuid):
        for (owner, _), objects in self.state.apps.items():
            for path, ifaces in objects.items():
                if CHR in ifaces and ifaces[CHR].get("UUID") == uuid:
                    return self.bus.get_object(owner, path, introspect=False)
        raise Failed("no characteristic " + uuid)

    @dbus.service.method(IFACE, in_signature="b")
    def SetPowered(self, on):
        self.state.powered = bool(on)
        if not on:
            # As bluetoothd does: advertising stops with the radio.
            self.state.adverts.clear()
        self.adapter.PropertiesChanged("org.bluez.Adapter1", {"Powered": dbus.Boolean(on)}, [])

    @dbus.service.method(IFACE, in_signature="s", out_signature="o")
    def ConnectDevice(self, name):
        path = ADAPTER + "/" + name
        dev = self.state.devices.get(path)
        if dev is None:
            dev = Device(self.bus, path)
            self.state.devices[path] = dev
            self.root.InterfacesAdded(path, {"org.bluez.Device1": dev.props()})
        elif not dev.connected:
            dev.connected = True
            dev.PropertiesChanged("org.bluez.Device1", {"Connected": dbus.Boolean(True)}, [])
        return path

    @dbus.service.method(IFACE, in_signature="s")
    def DisconnectDevice(self, name):
        dev = self.state.devices[ADAPTER + "/" + name]
        dev.connected = False
        dev.PropertiesChanged("org.bluez.Device1", {"Connected": dbus.Boolean(False)}, [])

    @dbus.service.method(IFACE, in_signature="s")
    def RemoveDevice(self, name):
        path = ADAPTER + "/" + name
        dev = self.state.devices.pop(path)
        dev.remove_from_connection()
        self.root.InterfacesRemoved(path, ["org.bluez.Device1"])

    @dbus.service.method(IFACE)
    def ReplugAdapter(self):
        """The adapter goes away and comes back, powered, as after a replug."""
        self.state.apps.clear()
        self.state.adverts.clear()
        self.root.InterfacesRemoved(ADAPTER, ["org.bluez.Adapter1", "org.bluez.GattManager1",
                                              "org.bluez.LEAdvertisingManager1"])
        self.root.InterfacesAdded(ADAPTER, {"org.bluez.Adapter1": {"Powered": dbus.Boolean(True)},
                                            "org.bluez.GattManager1": {}, "org.bluez.LEAdvertisingManager1": {}})

    @dbus.service.method(IFACE, out_signature="s")
    def Registration(self):
        return json.dumps({
            "apps": list(self.state.apps.values()),
            "adverts": list(self.state.adverts.values()),
            "registrations": self.state.registrations,
        })

    @dbus.service.method(IFACE, in_signature="s", async_callbacks=("ok", "err"))
    def StartNotify(self, uuid, ok=None, err=None):
        self._chr(uuid).StartNotify(dbus_interface=CHR, reply_handler=ok, error_handler=err)

    @dbus.service.method(IFACE, in_signature="s", async_callbacks=("ok", "err"))
    def StopNotify(self, uuid, ok=None, err=None):
        self._chr(uuid).StopNotify(dbus_interface=CHR, reply_handler=ok, error_handler=err)

    @dbus.service.method(IFACE, in_signature="osq", out_signature="ay", async_callbacks=("ok", "err"))
    def ReadValue(self, device, uuid, offset, ok=None, err=None):
        opts = {"device": dbus.ObjectPath(device), "mtu": dbus.UInt16(517), "link": "LE"}
        if offset:
            opts["offset"] = dbus.UInt16(offset)
        self._chr(uuid).ReadValue(opts, dbus_interface=CHR, signature="a{sv}", byte_arrays=True,
                                  reply_handler=lambda v: ok(dbus.ByteArray(v)), error_handler=err)

    @dbus.service.method(IFACE, in_signature="osay", async_callbacks=("ok", "err"))
    def WriteValue(self, device, uuid, value, ok=None, err=None):
        opts = {"device": dbus.ObjectPath(device), "mtu": dbus.UInt16(517), "link": "LE"}
        self._chr(uuid).WriteValue(dbus.Array(value, signature="y"), opts, dbus_interface=CHR, signature="aya{sv}",
                                   reply_handler=ok, error_handler=err)

    @dbus.service.method(IFACE, out_signature="a(say)")
    def Notifications(self):
        return [(u, dbus.ByteArray(bytes(v))) for u, v in self.state.notifications]


class State:
    def __init__(self, with_adapter):
        self.with_adapter = with_adapter
        self.powered = True
        self.devices = {}
        self.apps = {}
        self.adverts = {}
        self.registrations = 0
        self.app_owner = None
        self.notifications = []


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    state = State(with_adapter="--no-adapter" not in sys.argv)
    root = Root(bus, state)
    adapter = Adapter(bus, state) if state.with_adapter else None
    Control(bus, state, root, adapter)

    def on_value(iface, changed, invalidated, path=None, sender=None):
        if iface != CHR or "Value" not in changed:
            return
        for (owner, _), objects in state.apps.items():
            if owner == sender and path in objects:
                state.notifications.append((objects[path][CHR]["UUID"], bytes(changed["Value"])))

    bus.add_signal_receiver(on_value, signal_name="PropertiesChanged", dbus_interface=PROPS,
                            path_keyword="path", sender_keyword="sender", byte_arrays=True)
    def on_owner_changed(name, old, new):
        # As bluetoothd does: a client that leaves the bus loses what it registered.
        if old and not new:
            for table in (state.apps, state.adverts):
                for key in [k for k in table if k[0] == old]:
                    del table[key]

    bus.add_signal_receiver(on_owner_changed, signal_name="NameOwnerChanged", dbus_interface="org.freedesktop.DBus")
    name = dbus.service.BusName(BLUEZ, bus)  # released when collected: keep it
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
