#!/usr/bin/python3
"""A small stand-in for the BlueZ daemon on a private D-Bus bus.

It owns "org.bluez" on the bus named by DBUS_SYSTEM_BUS_ADDRESS and offers one
adapter, three advertising devices and their GATT databases. Tests steer it
through the "org.kestrel.FakeBlueZ" interface on /org/kestrel/fake: drop a
link, refuse or delay a connection, send notifications, and read back the
writes and the calls it has seen.

Like the real daemon it signals a changed `Value` after every successful
ReadValue (by default before the reply, as BlueZ flushes pending property
changes before it answers), answers a second Connect during a pending one with
InProgress, forgets devices that are neither connected nor paired a while
after discovery stops (TemporaryTimeout; 30 s unless a test shortens it),
offers Adapter1.ConnectDevice unless told not to, and drops every link when the
adapter is powered off.
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
PROPS = "org.freedesktop.DBus.Properties"
OBJMGR = "org.freedesktop.DBus.ObjectManager"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHAR = "org.bluez.GattCharacteristic1"
CONTROL = "org.kestrel.FakeBlueZ"


def uuid16(n):
    return "0000%04x-0000-1000-8000-00805f9b34fb" % n


WORKCARD = "56454c41-4341-5244-0000-000000000000"

# The world: address, name, RSSI, advertised services, and the GATT database
# as (service UUID, broken, [(char UUID, flags, value, MTU or None)]).
DEVICES = [
    {
        "address": "C0:FF:EE:00:00:01",
        "name": "KESTREL-OTA-A1B2C3D4E5F6",
        "rssi": -45,
        "uuids": [uuid16(0xFFF0)],
        "gatt": [
            (uuid16(0xFFF0), False, [
                (uuid16(0xFFF1), ["read", "write", "notify"], b"ready", 247),
                (uuid16(0xFFF2), ["write-without-response"], b"", 247),
                (uuid16(0xFFF3), ["read"], bytes(range(256)) * 3, 247),
            ]),
        ],
    },
    {
        "address": "C0:FF:EE:00:00:02",
        "name": "BLUFI_Kitchen",
        "rssi": -60,
        "uuids": [uuid16(0xFFFF)],
        "gatt": [
            (uuid16(0x180A), True, [(uuid16(0x2A29), ["read"], b"Tavrin", 1024)]),
            (uuid16(0xFFFF), False, [
                (uuid16(0xFF01), ["write"], b"", 1024),
                (uuid16(0xFF02), ["notify"], b"", 1024),
            ]),
        ],
    },
    {
        "address": "C0:FF:EE:00:00:03",
        "name": "Vela Card_A1B2C3D4E5F6",
        "rssi": -70,
        "uuids": [WORKCARD],
        "gatt": [
            (WORKCARD, False, [
                ("56454c41-4341-5244-0001-000000000000", ["read", "write", "notify"], b"", None),
            ]),
        ],
    },
]


class Failed(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.Failed"


class NotPermitted(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.NotPermitted"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.NotSupported"


class InProgress(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.InProgress"


class AlreadyExists(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.AlreadyExists"


class UnknownMethod(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownMethod"


class World:
    def __init__(self, bus):
        self.bus = bus
        self.calls = []
        self.root = Root(self)
        self.adapter = Adapter(self)
        self.devices = {d["address"]: Device(self, d) for d in DEVICES}
        self.advert_timer = None
        self.read_echo = "before"  # "before" or "after" the reply, or "none"
        self.temporary_timeout_ms = 30000
        self.connect_device = True  # Adapter1.ConnectDevice offered

    def log(self, text):
        self.calls.append(text)

    def added(self, obj):
        self.root.InterfacesAdded(obj.path, obj.props)

    def removed(self, obj):
        self.root.InterfacesRemoved(obj.path, list(obj.props.keys()))

    def managed(self):
        out = {self.adapter.path: self.adapter.props}
        for d in self.devices.values():
            if not d.exported:
                continue
            out[d.path] = d.props
            for s in d.services:
                out[s.path] = s.props
                for c in s.chars:
                    out[c.path] = c.props
        return out

    def start_adverts(self):
        for d in self.devices.values():
            d.advertise()
        self.advert_timer = GLib.timeout_add(200, self.tick)

    def stop_adverts(self):
        if self.advert_timer:
            GLib.source_remove(self.advert_timer)
            self.advert_timer = None
        for d in self.devices.values():
            d.expire_later()

    def discovering(self):
        return bool(self.adapter.props[ADAPTER]["Discovering"])

    def tick(self):
        for d in self.devices.values():
            d.advertise()
        return True


class Obj(dbus.service.Object):
    def __init__(self, world, path, props):
        self.world = world
        self.path = dbus.ObjectPath(path)
        self.props = props
        dbus.service.Object.__init__(self, world.bus, path)

    def set(self, iface, name, value):
        self.props[iface][name] = value
        self.PropertiesChanged(iface, {name: value}, [])

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        try:
            return self.props[iface][name]
        except KeyError:
            raise dbus.DBusException("no property %s" % name,
                                     name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props.get(iface, {})

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, iface, name, value):
        self.world.log("Set %s %s" % (name, value))
        self.set(iface, name, value)

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Root(dbus.service.Object):
    def __init__(self, world):
        self.world = world
        dbus.service.Object.__init__(self, world.bus, "/")

    @dbus.service.method(OBJMGR, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return self.world.managed()

    @dbus.service.signal(OBJMGR, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, ifaces):
        pass

    @dbus.service.signal(OBJMGR, signature="oas")
    def InterfacesRemoved(self, path, ifaces):
        pass


class Adapter(Obj):
    def __init__(self, world):
        Obj.__init__(self, world, "/org/bluez/hci0", {ADAPTER: {
            "Address": "00:1A:7D:DA:71:13",
            "Powered": dbus.Boolean(False),
            "Discovering": dbus.Boolean(False),
        }})

    @dbus.service.method(ADAPTER, in_signature="a{sv}")
    def SetDiscoveryFilter(self, f):
        self.world.log("SetDiscoveryFilter " + ",".join(
            "%s=%s" % (k, f[k]) for k in sorted(f.keys())))

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        self.world.log("StartDiscovery")
        if not self.props[ADAPTER]["Powered"]:
            raise NotPermitted("Not Powered")
        if self.props[ADAPTER]["Discovering"]:
            raise dbus.DBusException("Operation already in progress",
                                     name="org.bluez.Error.InProgress")
        self.set(ADAPTER, "Discovering", dbus.Boolean(True))
        self.world.start_adverts()

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        self.world.log("StopDiscovery")
        self.set(ADAPTER, "Discovering", dbus.Boolean(False))
        self.world.stop_adverts()

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, iface, name, value):
        self.world.log("Set %s %s" % (name, value))
        if name == "Powered" and not value:
            # Powering off ends discovery and every link.
            if self.props[ADAPTER]["Discovering"]:
                self.set(ADAPTER, "Discovering", dbus.Boolean(False))
                self.world.stop_adverts()
            for d in self.world.devices.values():
                d.link_down()
        self.set(iface, name, value)

    @dbus.service.method(ADAPTER, in_signature="a{sv}", out_signature="o",
                         async_callbacks=("ok", "err"))
    def ConnectDevice(self, params, ok, err):
        address = str(params.get("Address", ""))
        self.world.log("ConnectDevice " + address)
        if not self.world.connect_device:
            err(UnknownMethod("Method \"ConnectDevice\" doesn't exist"))
            return
        d = self.world.devices.get(address)
        if d is None:
            err(Failed("Page Timeout"))
            return
        if d.exported:
            err(AlreadyExists("Already Exists"))
            return
        d.export()
        d.connect(lambda: ok(d.path), err)


class Device(Obj):
    def __init__(self, world, desc):
        self.desc = desc
        self.exported = False
        self.services = []
        self.mode = "ok"
        self.delay_ms = 0
        self.writes = {}
        self.connecting = False
        self.expiry = None
        self.on_bus = True
        path = "/org/bluez/hci0/dev_" + desc["address"].replace(":", "_")
        Obj.__init__(self, world, path, {DEVICE: {
            "Address": desc["address"],
            "AddressType": "public",
            "Name": desc["name"],
            "Alias": desc["name"],
            "Adapter": dbus.ObjectPath("/org/bluez/hci0"),
            "RSSI": dbus.Int16(desc["rssi"]),
            "UUIDs": dbus.Array(desc["uuids"], signature="s"),
            "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
        }})

    def advertise(self):
        self.cancel_expiry()
        if not self.exported:
            self.export()
        else:
            self.set(DEVICE, "RSSI", dbus.Int16(self.desc["rssi"]))

    def export(self):
        if not self.on_bus:
            self.add_to_connection(self.world.bus, self.path)
            self.on_bus = True
        self.exported = True
        self.world.added(self)

    def expire_later(self):
        """Forgets the device a while after discovery stops, unless it is
        connected by then, as BlueZ does with devices it has only heard."""
        self.cancel_expiry()
        if self.exported and not self.props[DEVICE]["Connected"]:
            self.expiry = GLib.timeout_add(self.world.temporary_timeout_ms, self.expire)

    def cancel_expiry(self):
        if self.expiry:
            GLib.source_remove(self.expiry)
            self.expiry = None

    def expire(self):
        self.expiry = None
        if (self.exported and not self.props[DEVICE]["Connected"]
                and not self.world.discovering() and not self.connecting):
            self.world.log("Expire " + self.desc["address"])
            self.world.removed(self)
            self.remove_from_connection()
            self.on_bus = False
            self.exported = False
        return False

    @dbus.service.method(DEVICE, async_callbacks=("ok", "err"))
    def Connect(self, ok, err):
        self.world.log("Connect " + self.desc["address"])
        self.connect(ok, err)

    def connect(self, ok, err):
        if self.connecting:
            err(InProgress("In Progress"))
            return
        if self.mode == "refuse":
            err(Failed("le-connection-abort-by-local"))
            return
        if self.props[DEVICE]["Connected"]:
            ok()
            return
        self.cancel_expiry()
        self.connecting = True

        def finish():
            self.connecting = False
            self.link_up()
            ok()
            return False

        if self.delay_ms:
            GLib.timeout_add(self.delay_ms, finish)
        else:
            finish()

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        self.world.log("Disconnect " + self.desc["address"])
        self.link_down()

    def link_up(self):
        self.set(DEVICE, "Connected", dbus.Boolean(True))
        handle = 0x10
        for (uuid, broken, chars) in self.desc["gatt"]:
            s = Service(self, handle, uuid, broken)
            handle += 1
            for (cuuid, flags, value, mtu) in chars:
                s.chars.append(Characteristic(s, handle, cuuid, flags, value, mtu))
                handle += 2
            self.services.append(s)
            self.world.added(s)
            for c in s.chars:
                self.world.added(c)
        # Resolution completes a moment later, as with a real stack.
        GLib.timeout_add(30, lambda: self.set(DEVICE, "ServicesResolved", dbus.Boolean(True)))

    def link_down(self):
        if not self.props[DEVICE]["Connected"]:
            return
        for s in self.services:
            for c in s.chars:
                self.world.removed(c)
                c.remove_from_connection()
            self.world.removed(s)
            s.remove_from_connection()
        self.services = []
        self.set(DEVICE, "ServicesResolved", dbus.Boolean(False))
        self.set(DEVICE, "Connected", dbus.Boolean(False))
        if not self.world.discovering():
            self.expire_later()

    def char(self, uuid):
        for s in self.services:
            for c in s.chars:
                if c.uuid == uuid.lower():
                    return c
        raise Failed("no characteristic " + uuid)


class Service(Obj):
    def __init__(self, device, handle, uuid, broken):
        self.chars = []
        self.broken = broken
        Obj.__init__(self, device.world, "%s/service%04x" % (device.path, handle), {SERVICE: {
            "UUID": uuid,
            "Primary": dbus.Boolean(True),
            "Device": device.path,
        }})

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        if self.broken:
            raise Failed("attribute discovery failed")
        return self.props.get(iface, {})


class Characteristic(Obj):
    def __init__(self, service, handle, uuid, flags, value, mtu):
        self.uuid = uuid
        props = {
            "UUID": uuid,
            "Service": service.path,
            "Value": dbus.Array(list(value), signature="y"),
            "Notifying": dbus.Boolean(False),
            "Flags": dbus.Array(flags, signature="s"),
        }
        if mtu is not None:
            props["MTU"] = dbus.UInt16(mtu)
        self.writes = []
        Obj.__init__(self, service.world, "%s/char%04x" % (service.path, handle), {CHAR: props})

    @dbus.service.method(CHAR, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        if "read" not in self.props[CHAR]["Flags"]:
            raise NotPermitted("Read not permitted")
        value = dbus.Array(self.props[CHAR]["Value"], signature="y")
        # The stack stores what it read and signals it, notifying or not.
        echo = self.world.read_echo
        if echo == "before":
            self.set(CHAR, "Value", value)
        elif echo == "after":
            # Right after the reply, before the next call is taken: at idle
            # priority a later notification could come first, and the echo
            # would then leave the stale value stored.
            GLib.idle_add(lambda: self.set(CHAR, "Value", value) and False,
                          priority=GLib.PRIORITY_HIGH)
        return value

    @dbus.service.method(CHAR, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        kind = str(options.get("type", "request"))
        flags = self.props[CHAR]["Flags"]
        if kind == "request" and "write" not in flags:
            raise NotPermitted("Write not permitted")
        if kind == "command" and "write-without-response" not in flags:
            raise NotPermitted("Write without response not permitted")
        self.writes.append((kind, bytes(value)))
        # Characteristics that notify echo what they are given.
        if self.props[CHAR]["Notifying"]:
            self.notify(bytes(value))

    @dbus.service.method(CHAR)
    def StartNotify(self):
        if "notify" not in self.props[CHAR]["Flags"]:
            raise NotSupported("Notify not supported")
        self.set(CHAR, "Notifying", dbus.Boolean(True))

    @dbus.service.method(CHAR)
    def StopNotify(self):
        self.set(CHAR, "Notifying", dbus.Boolean(False))

    def notify(self, data):
        self.set(CHAR, "Value", dbus.Array(list(data), signature="y"))


class Control(dbus.service.Object):
    def __init__(self, world):
        self.world = world
        dbus.service.Object.__init__(self, world.bus, "/org/kestrel/fake")

    def device(self, address):
        try:
            return self.world.devices[address]
        except KeyError:
            raise Failed("no device " + address)

    @dbus.service.method(CONTROL, in_signature="ssu")
    def SetConnectMode(self, address, mode, delay_ms):
        d = self.device(address)
        d.mode = mode
        d.delay_ms = int(delay_ms)

    @dbus.service.method(CONTROL, in_signature="s")
    def SetReadEcho(self, mode):
        self.world.read_echo = str(mode)

    @dbus.service.method(CONTROL, in_signature="u")
    def SetTemporaryTimeout(self, ms):
        self.world.temporary_timeout_ms = int(ms)

    @dbus.service.method(CONTROL, in_signature="b")
    def OfferConnectDevice(self, offered):
        self.world.connect_device = bool(offered)

    @dbus.service.method(CONTROL, in_signature="ssay")
    def SetValue(self, address, char, data):
        """Changes a value quietly, as the device does before a read."""
        self.device(address).char(char).props[CHAR]["Value"] = dbus.Array(
            list(bytes(data)), signature="y")

    @dbus.service.method(CONTROL, in_signature="s")
    def DropLink(self, address):
        self.device(address).link_down()

    @dbus.service.method(CONTROL, in_signature="ssay")
    def Notify(self, address, char, data):
        c = self.device(address).char(char)
        if not c.props[CHAR]["Notifying"]:
            raise Failed("not notifying")
        c.notify(bytes(data))

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="a(say)")
    def Writes(self, address, char):
        return [(k, dbus.Array(list(v), signature="y"))
                for (k, v) in self.device(address).char(char).writes]

    @dbus.service.method(CONTROL, out_signature="as")
    def Calls(self):
        return self.world.calls


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    world = World(bus)
    Control(world)
    # Take the name last, so that a client that sees it finds every object.
    name = dbus.service.BusName(BLUEZ, bus)  # noqa: F841
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
