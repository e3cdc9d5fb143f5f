'''A BlueZ stand-in for the Bluetooth LE worker's tests, loaded by python3-dbusmock.

One adapter, /org/bluez/hci0, with Adapter1 (Powered, Roles), GattManager1 and
LEAdvertisingManager1, behind an ObjectManager at /. Like bluetoothd, RegisterApplication reads the
application's objects with GetManagedObjects before it answers, and RegisterAdvertisement reads
the advertisement's properties; both check what they read. A central of the mock's own drives the
application through the control interface org.pelmoran.MockBluez on the adapter: devices that
connect and leave, each one's subscription (the client configuration descriptor), WriteValue with
the options bluetoothd sends, the Value changes recorded as indications and answered with Confirm.

As in bluetoothd (src/gatt-database.c, src/shared/gatt-server.c): StartNotify is called, without
options, for every device that subscribes; StopNotify only once the last subscription is gone; a
device's subscription goes with its link unless it is bonded, and a bonded one's outlives its link
without a call; a Value change is indicated to every connected, subscribed device and to no other,
cut to 512 bytes and to that device's MTU less 3; each device has one indication in flight and the
others wait behind it, and one unconfirmed for 30 s ends the device's link; a device whose LE link
is replaced while its BR/EDR link holds stays Connected, and loses its MTU, its queue and, unless
bonded, its subscription; every device that
confirms makes one Confirm call of its own, later, so that one device's confirmation can come while
another's is still owed. A device may write before it subscribes, at most 512 bytes at a time; its
MTU is 23 on each new link until one of its writes names another. The application's answer to
StartNotify and StopNotify changes nothing for the device. A bonded device removed while out of
reach keeps its subscription until the next Value change. A subscription is kept under the address
of the device's link when it was made (get_ccc_state, get_dst_info): a device that bonds and moves
to its identity address no longer reads as subscribed under it, and its old subscription goes at
the next Value change once that link is down (send_notification_to_device). The parameter
"connected" lists devices that are connected from the start and never subscribe (a keyboard, a
headset): they come before any other device in the object list.

A test can make bluetoothd slow: the next GetManagedObjects or RegisterApplication answered late
(AnswerLate), an advertisement's registration kept at once and answered late
(AnswerAdvertisementLate), or the adapter's Properties.Get not answered until it says (Stall).

Every call towards the application is asynchronous: the application may be inside a call of its
own to this mock, and bluetoothd never blocks on an application either.
'''

import collections
import ctypes

import dbus
import dbus.service

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/org/bluez'
MAIN_IFACE = 'org.bluez.Mock'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = False

PROPS = 'org.freedesktop.DBus.Properties'
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
GATT_MANAGER = 'org.bluez.GattManager1'
ADV_MANAGER = 'org.bluez.LEAdvertisingManager1'
SERVICE = 'org.bluez.GattService1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
ADVERTISEMENT = 'org.bluez.LEAdvertisement1'
CONTROL = 'org.pelmoran.MockBluez'
ADAPTER_PATH = '/org/bluez/hci0'
ATT_TIMEOUT_MS = 30000

SERVICE_UUID = '3b9d41c2-8e57-4a1f-b6d0-5c2e91f7a843'
WRITE_UUID = 'a74e0c19-d23b-4f85-9e61-0b8f3d5c2a76'
INDICATE_UUID = '6c1f8b3e-7a42-4d09-85b3-e2d94a0f1c58'

_objects = {}  # path -> {interface: {property: value}}
# method -> the delays in milliseconds of its next answers (a bluetoothd slow to answer, yet in time)
_late = collections.defaultdict(list)

_glib = ctypes.cdll.LoadLibrary('libglib-2.0.so.0')
_SOURCE_FUNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
_glib.g_timeout_add.argtypes = [ctypes.c_uint, _SOURCE_FUNC, ctypes.c_void_p]
_glib.g_timeout_add.restype = ctypes.c_uint
_timers = {}  # the callbacks of pending timeouts, kept alive until they ran


def _later(ms, fn):
    '''Runs fn from the main loop after ms milliseconds (0: once the current call has returned).'''
    key = object()

    def run(_):
        _timers.pop(key, None)
        fn()
        return 0

    _timers[key] = _SOURCE_FUNC(run)
    _glib.g_timeout_add(ms, _timers[key], None)


def _answer(method, ok):
    '''Answers a call of method at once, or as late as the test asked for its next one.'''
    if _late[method]:
        _later(_late[method].pop(0), ok)
    else:
        ok()


def _error(name, text):
    return dbus.exceptions.DBusException(text, name='org.bluez.Error.' + name)


class _Plain(dbus.service.Object):
    '''A dbus-python object that dbusmock's method lookup passes over to dbus-python's own.'''
    methods = {}
    interface = ''


class Root(_Plain):
    @dbus.service.method(OBJECT_MANAGER, in_signature='', out_signature='a{oa{sa{sv}}}',
                         async_callbacks=('ok', 'fail'))
    def GetManagedObjects(self, ok=None, fail=None):
        objects = dbus.Dictionary({dbus.ObjectPath(p): i for p, i in _objects.items()},
                                  signature='oa{sa{sv}}')
        _answer('GetManagedObjects', lambda: ok(objects))

    @dbus.service.signal(OBJECT_MANAGER, signature='oa{sa{sv}}')
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature='oas')
    def InterfacesRemoved(self, path, interfaces):
        pass


class Device(_Plain):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return _objects[self.path][interface][name]

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return _objects[self.path][interface]

    @dbus.service.signal(PROPS, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Adapter(Device):
    def __init__(self, bus, root):
        super().__init__(bus, ADAPTER_PATH)
        self.bus = bus
        self.root = root
        self.devices = {}
        self.app = None  # {'sender', 'path', 'write', 'indicate'}
        self.advertisement = None  # (sender, path)
        self.refuse_app = 0
        self.refuse_adv = 0
        # Registrations of advertisements that bluetoothd takes at once, as it does, but answers
        # only after this many milliseconds (a controller slow to start advertising)
        self.slow_adv = []
        # (device, address of its link when it subscribed) whose client configuration enables
        # indications
        self.subscribed = set()
        # subscriptions under an address their device left, whose link has ended since
        self.orphaned = set()
        self.notify_count = 0
        self.auto_confirm = {}  # device -> bool, True unless set
        self.confirm_delay = {}  # device -> ms between receiving an indication and confirming it
        self.mtu = {}  # device -> its ATT MTU
        self.in_flight = set()  # devices with an indication not confirmed yet
        self.waiting = {}  # device -> the values queued behind its indication in flight
        self.sent_serial = 0
        self.last_sent = {}  # device -> the serial of its indication in flight
        self.indications = {}  # device -> the values it received, oldest first
        self.counts = {'app_registrations': 0, 'adv_registrations': 0, 'app_unregistrations': 0,
                       'adv_unregistrations': 0, 'confirms': 0, 'managed_object_reads': 0,
                       'values': 0, 'start_notify': 0, 'stop_notify': 0}
        self.last_error = ''
        self.watch = None
        self.stalled = False
        self.held_gets = []  # the replies of Gets that a stalled bluetoothd owes

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v',
                         async_callbacks=('ok', 'fail'))
    def Get(self, interface, name, ok=None, fail=None):
        value = _objects[self.path][interface][name]
        if self.stalled:
            self.held_gets.append(lambda: ok(value))
            return
        ok(value)

    @dbus.service.method(CONTROL, in_signature='b', out_signature='')
    def Stall(self, on):
        '''bluetoothd stops answering the adapter's Properties.Get, or answers what it owes.'''
        self.stalled = bool(on)
        if not self.stalled:
            for reply in self.held_gets:
                reply()
            self.held_gets = []

    # --- BlueZ's side ---

    @dbus.service.method(GATT_MANAGER, in_signature='oa{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('ok', 'fail'))
    def RegisterApplication(self, path, options, sender=None, ok=None, fail=None):
        if self.app is not None:
            fail(_error('AlreadyExists', 'Already Exists'))
            return
        if self.refuse_app > 0:
            self.refuse_app -= 1
            fail(_error('Failed', 'Failed to register application'))
            return

        def read(objects):
            self.counts['managed_object_reads'] += 1
            app, problem = _check_application(objects)
            if problem:
                self.last_error = problem
                fail(_error('InvalidArguments', problem))
                return
            app['sender'] = sender
            app['path'] = path
            self.app = app
            self.counts['app_registrations'] += 1
            self.watch = self.bus.add_signal_receiver(
                self._app_properties_changed, signal_name='PropertiesChanged',
                dbus_interface=PROPS, bus_name=sender, path=app['indicate'])
            # manager_register_app keeps the application before it answers, as with
            # advertisements below.
            _answer('RegisterApplication', ok)

        self.bus.call_async(sender, path, OBJECT_MANAGER, 'GetManagedObjects', '', (), read,
                            lambda e: fail(_error('Failed', str(e))))

    @dbus.service.method(GATT_MANAGER, in_signature='o', out_signature='',
                         sender_keyword='sender')
    def UnregisterApplication(self, path, sender=None):
        if self.app is None or self.app['path'] != path or self.app['sender'] != sender:
            raise _error('DoesNotExist', 'Does Not Exist')
        self._forget_app()
        self.counts['app_unregistrations'] += 1

    @dbus.service.method(ADV_MANAGER, in_signature='oa{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('ok', 'fail'))
    def RegisterAdvertisement(self, path, options, sender=None, ok=None, fail=None):
        if self.advertisement is not None:
            fail(_error('AlreadyExists', 'Already Exists'))
            return
        if self.refuse_adv > 0:
            self.refuse_adv -= 1
            fail(_error('Failed', 'Failed to register advertisement'))
            return
        if self.slow_adv:
            # advertising.c keeps the client before it answers (register_advertisement): it is
            # registered, and a second registration of it is AlreadyExists, whether the caller
            # waited for the answer or not.
            delay = self.slow_adv.pop(0)
            self.advertisement = (sender, path)
            self.counts['adv_registrations'] += 1
            _later(delay, ok)
            return

        def read(props):
            problem = _check_advertisement(props)
            if problem:
                self.last_error = problem
                fail(_error('InvalidArguments', problem))
                return
            self.advertisement = (sender, path)
            self.counts['adv_registrations'] += 1
            ok()

        self.bus.call_async(sender, path, PROPS, 'GetAll', 's', (ADVERTISEMENT,), read,
                            lambda e: fail(_error('Failed', str(e))))

    @dbus.service.method(ADV_MANAGER, in_signature='o', out_signature='',
                         sender_keyword='sender')
    def UnregisterAdvertisement(self, path, sender=None):
        if self.advertisement != (sender, path):
            raise _error('DoesNotExist', 'Does Not Exist')
        self.advertisement = None
        self.counts['adv_unregistrations'] += 1

    def _forget_app(self):
        if self.watch is not None:
            self.watch.remove()
            self.watch = None
        self.app = None
        self.subscribed.clear()
        self.orphaned.clear()
        self.notify_count = 0
        self.in_flight.clear()
        self.waiting.clear()

    def _connected(self, path):
        return path in _objects and bool(_objects[path][DEVICE]['Connected'])

    def _app_properties_changed(self, interface, changed, invalidated):
        if interface != CHARACTERISTIC or 'Value' not in changed:
            return
        self.counts['values'] += 1
        # property_changed_cb: a Value is cut to 512 bytes, whatever the MTU.
        value = bytes(changed['Value'])[:512]
        # A removed bonded device's subscription goes only now, when bluetoothd next notifies and
        # no longer finds the device; so does one under an address the device no longer uses,
        # once the link it was made on is down.
        for key in [k for k in self.subscribed if k[0] not in _objects or k in self.orphaned]:
            self._unsubscribe(key)
        for path in [p for p in _objects if self._key(p) in self.subscribed and self._connected(p)]:
            # bt_gatt_server_send_indication: the PDU is cut to the device's MTU.
            cut = value[:self.mtu.get(path, 23) - 3]
            self.waiting.setdefault(path, collections.deque()).append(cut)
            self._send_next(path)

    def _send_next(self, path):
        queue = self.waiting.get(path)
        if path in self.in_flight or not queue:
            return
        self.indications.setdefault(path, []).append(queue.popleft())
        self.in_flight.add(path)
        self.sent_serial += 1
        serial = self.sent_serial
        self.last_sent[path] = serial
        if self.auto_confirm.get(path, True):
            _later(self.confirm_delay.get(path, 0), lambda: self._confirm(path))
        # src/shared/att.c: an indication unconfirmed for 30 s ends the link.
        _later(ATT_TIMEOUT_MS, lambda: self._att_timeout(path, serial))

    def _att_timeout(self, path, serial):
        if path in self.in_flight and self.last_sent.get(path) == serial and self._connected(path):
            self.SetConnected(dbus.ObjectPath(path), False)

    def _confirm(self, path):
        '''The device confirms its indication in flight: bluetoothd calls Confirm, naming nothing.'''
        if path not in self.in_flight:
            return False
        self.in_flight.discard(path)
        if self.app is not None:
            self.counts['confirms'] += 1
            self._call_app(self.app['indicate'], CHARACTERISTIC, 'Confirm', '', ())
        self._send_next(path)
        return True

    def _key(self, path):
        '''The device's subscription key: its object and the address of its link.'''
        if path not in _objects or DEVICE not in _objects[path]:
            return None
        return (path, str(_objects[path][DEVICE]['Address']))

    def _unsubscribe(self, key, ok=None, fail=None):
        '''One subscription ends; bluetoothd calls StopNotify only for the last one.'''
        if key not in self.subscribed:
            if ok:
                ok()
            return
        self.subscribed.discard(key)
        self.orphaned.discard(key)
        self.notify_count -= 1
        if self.notify_count > 0 or self.app is None:
            if ok:
                ok()
            return
        self.counts['stop_notify'] += 1
        # bluetoothd ignores the application's answer: the device's write succeeded already.
        self._call_app(self.app['indicate'], CHARACTERISTIC, 'StopNotify', '', ())
        if ok:
            ok()

    def _link_dropped(self, path):
        # The ATT bearer goes, and with it what was queued for the device and its MTU: a new link
        # starts at 23 until the device exchanges it again.
        self.in_flight.discard(path)
        self.waiting.pop(path, None)
        self.mtu.pop(path, None)
        bonded = path in _objects and bool(_objects[path][DEVICE]['Bonded'])
        if path in _objects:
            self.orphaned |= {k for k in self.subscribed if k[0] == path and k != self._key(path)}
        if not bonded and path in _objects:
            self._unsubscribe(self._key(path))

    def _call_app(self, path, interface, method, signature, args, ok=None, fail=None):
        self.bus.call_async(self.app['sender'], path, interface, method, signature, args,
                            lambda *r: ok() if ok else None,
                            lambda e: fail(e) if fail else None)

    # --- the test's side ---

    def _set(self, path, interface, name, value):
        _objects[path][interface][name] = value
        obj = self if path == ADAPTER_PATH else self.devices[path]
        obj.PropertiesChanged(interface, {name: value}, dbus.Array([], signature='s'))

    @dbus.service.method(CONTROL, in_signature='b', out_signature='')
    def SetPowered(self, on):
        self._set(ADAPTER_PATH, ADAPTER, 'Powered', dbus.Boolean(on))

    @dbus.service.method(CONTROL, in_signature='as', out_signature='')
    def SetRoles(self, roles):
        self._set(ADAPTER_PATH, ADAPTER, 'Roles', dbus.Array(roles, signature='s'))

    @dbus.service.method(CONTROL, in_signature='ii', out_signature='')
    def RefuseRegistrations(self, applications, advertisements):
        self.refuse_app = int(applications)
        self.refuse_adv = int(advertisements)

    @dbus.service.method(CONTROL, in_signature='u', out_signature='')
    def AnswerAdvertisementLate(self, ms):
        self.slow_adv.append(int(ms))

    @dbus.service.method(CONTROL, in_signature='su', out_signature='')
    def AnswerLate(self, method, ms):
        '''The next GetManagedObjects of the root, or RegisterApplication that bluetoothd accepts,
        is answered ms late.'''
        _late[str(method)].append(int(ms))

    @dbus.service.method(CONTROL, in_signature='ob', out_signature='')
    def SetAutoConfirm(self, path, on):
        self.auto_confirm[str(path)] = bool(on)

    @dbus.service.method(CONTROL, in_signature='ou', out_signature='')
    def SetConfirmDelay(self, path, ms):
        self.confirm_delay[str(path)] = int(ms)

    @dbus.service.method(CONTROL, in_signature='oq', out_signature='')
    def SetMtu(self, path, mtu):
        '''The device's MTU exchange: bluetoothd keeps it for the link.'''
        self.mtu[str(path)] = int(mtu)

    @dbus.service.method(CONTROL, in_signature='o', out_signature='b')
    def Confirm(self, path):
        '''The device confirms its indication in flight; false when none is.'''
        return self._confirm(str(path))

    @dbus.service.method(CONTROL, in_signature='s', out_signature='o')
    def AddDevice(self, address):
        return self.add_device(address)

    def add_device(self, address):
        path = ADAPTER_PATH + '/dev_' + address.replace(':', '_')
        props = {DEVICE: {'Address': dbus.String(address), 'Connected': dbus.Boolean(True),
                          'Adapter': dbus.ObjectPath(ADAPTER_PATH),
                          'Paired': dbus.Boolean(False), 'Bonded': dbus.Boolean(False)}}
        _objects[path] = props
        self.devices[path] = Device(self.bus, path)
        self.root.InterfacesAdded(dbus.ObjectPath(path), props)
        return dbus.ObjectPath(path)

    @dbus.service.method(CONTROL, in_signature='ob', out_signature='')
    def SetConnected(self, path, connected):
        self._set(path, DEVICE, 'Connected', dbus.Boolean(connected))
        if not connected:
            self._link_dropped(str(path))

    @dbus.service.method(CONTROL, in_signature='o', out_signature='')
    def ReplaceLeLink(self, path):
        '''The device's LE link drops and a new one comes up while its BR/EDR link holds it
        connected: bluetoothd changes Connected only with a device's first and last bearer
        (device_add_connection, device_remove_connection in src/device.c), so nothing is
        signalled. The ATT bearer goes with what was queued for it and its MTU, and an unbonded
        device's subscription with it (att_disconnected).'''
        self._link_dropped(str(path))

    @dbus.service.method(CONTROL, in_signature='ob', out_signature='')
    def SetBonded(self, path, bonded):
        self._set(path, DEVICE, 'Paired', dbus.Boolean(bonded))
        self._set(path, DEVICE, 'Bonded', dbus.Boolean(bonded))

    @dbus.service.method(CONTROL, in_signature='os', out_signature='')
    def BondAtAddress(self, path, address):
        '''The device bonds, and the kernel moves its link to its identity address.'''
        self.SetBonded(path, True)
        self._set(path, DEVICE, 'Address', dbus.String(address))

    @dbus.service.method(CONTROL, in_signature='o', out_signature='')
    def RemoveDevice(self, path):
        path = str(path)
        key = self._key(path)
        device = _objects.pop(path)[DEVICE]
        self.in_flight.discard(path)
        self.waiting.pop(path, None)
        self.mtu.pop(path, None)
        self.devices.pop(path).remove_from_connection()
        self.root.InterfacesRemoved(dbus.ObjectPath(path), dbus.Array([DEVICE], signature='s'))
        if bool(device['Connected']) or not bool(device['Bonded']):
            self._unsubscribe(key)

    @dbus.service.method(CONTROL, in_signature='ob', out_signature='',
                         async_callbacks=('ok', 'fail'))
    def CentralNotify(self, path, on, ok=None, fail=None):
        '''The device writes its client configuration: indications on or off.'''
        path = str(path)
        if self.app is None:
            fail(_error('NotPermitted', 'no application'))
            return
        if not self._connected(path):
            fail(_error('NotConnected', 'not connected'))
            return
        key = self._key(path)
        if not on:
            self._unsubscribe(key, ok, fail)
            return
        if key in self.subscribed:
            ok()  # the same value again: nothing is called
            return
        self.subscribed.add(key)
        self.notify_count += 1
        self.counts['start_notify'] += 1
        self._call_app(self.app['indicate'], CHARACTERISTIC, 'StartNotify', '', ())
        ok()

    @dbus.service.method(CONTROL, in_signature='oqay', out_signature='',
                         async_callbacks=('ok', 'fail'))
    def CentralWrite(self, device, mtu, data, ok=None, fail=None):
        self._write(device, mtu, 0, data, ok, fail)

    @dbus.service.method(CONTROL, in_signature='oqqay', out_signature='',
                         async_callbacks=('ok', 'fail'))
    def CentralWriteAt(self, device, mtu, offset, data, ok=None, fail=None):
        '''The device's prepared writes of data from offset on, executed: bluetoothd joins the
        ones that follow on from each other into one WriteValue (store_prep_data).'''
        self._write(device, mtu, int(offset), data, ok, fail)

    @dbus.service.method(CONTROL, in_signature='ay', out_signature='',
                         async_callbacks=('ok', 'fail'))
    def UnnamedWrite(self, data, ok=None, fail=None):
        '''A WriteValue that names no device: never bluetoothd's, any peer's on the bus.'''
        if self.app is None:
            fail(_error('NotPermitted', 'no application'))
            return
        self._call_app(self.app['write'], CHARACTERISTIC, 'WriteValue', 'aya{sv}',
                       (dbus.ByteArray(bytes(data)), {'link': dbus.String('LE')}), ok, fail)

    def _write(self, device, mtu, offset, data, ok, fail):
        if self.app is None:
            fail(_error('NotPermitted', 'no application'))
            return
        # shared/gatt-server.c refuses a longer value before the application sees it.
        if offset + len(data) > 512:
            fail(_error('InvalidValueLength', 'a value is at most 512 bytes'))
            return
        # bluetoothd 5.66 sends the offset only when it is not zero, and never a "type". The
        # application's error goes back to the device as the ATT error it maps to.
        self.mtu[str(device)] = int(mtu)
        options = {'device': dbus.ObjectPath(device), 'link': dbus.String('LE'),
                   'mtu': dbus.UInt16(mtu)}
        if offset:
            options['offset'] = dbus.UInt16(offset)
        self._call_app(self.app['write'], CHARACTERISTIC, 'WriteValue', 'aya{sv}',
                       (dbus.ByteArray(bytes(data)), options), ok, fail)

    @dbus.service.method(CONTROL, in_signature='', out_signature='',
                         async_callbacks=('ok', 'fail'))
    def ReleaseAdvertisement(self, ok=None, fail=None):
        if self.advertisement is None:
            fail(_error('DoesNotExist', 'no advertisement'))
            return
        sender, path = self.advertisement
        self.advertisement = None
        self.bus.call_async(sender, path, ADVERTISEMENT, 'Release', '', (),
                            lambda *r: ok(), fail)

    @dbus.service.method(CONTROL, in_signature='o', out_signature='aay')
    def TakeIndications(self, path):
        taken = self.indications.pop(str(path), [])
        return dbus.Array([dbus.ByteArray(i) for i in taken], signature='ay')

    @dbus.service.method(CONTROL, in_signature='', out_signature='a{sv}')
    def State(self):
        state = {k: dbus.UInt32(v) for k, v in self.counts.items()}
        state['application'] = dbus.Boolean(self.app is not None)
        state['advertisement'] = dbus.Boolean(self.advertisement is not None)
        state['last_error'] = dbus.String(self.last_error)
        state['subscribed'] = dbus.UInt32(len(self.subscribed))
        return state


def _check_application(objects):
    '''What bluetoothd would refuse in the application, or the paths it would use.'''
    services = [(p, i[SERVICE]) for p, i in objects.items() if SERVICE in i]
    if len(services) != 1:
        return None, f'expected one service, got {len(services)}'
    service_path, service = services[0]
    if str(service.get('UUID', '')) != SERVICE_UUID or not bool(service.get('Primary', False)):
        return None, 'service UUID or Primary'
    found = {}
    for path, interfaces in objects.items():
        if CHARACTERISTIC not in interfaces:
            continue
        c = interfaces[CHARACTERISTIC]
        if str(c.get('Service', '')) != str(service_path):
            return None, f'{path}: wrong service'
        found[str(c.get('UUID', ''))] = (str(path), [str(f) for f in c.get('Flags', [])])
    if sorted(found) != sorted([WRITE_UUID, INDICATE_UUID]):
        return None, f'characteristics {sorted(found)}'
    if found[WRITE_UUID][1] != ['write']:
        return None, f'write flags {found[WRITE_UUID][1]}'
    if found[INDICATE_UUID][1] != ['indicate']:
        return None, f'indicate flags {found[INDICATE_UUID][1]}'
    return {'write': found[WRITE_UUID][0], 'indicate': found[INDICATE_UUID][0]}, ''


def _check_advertisement(props):
    if str(props.get('Type', '')) != 'peripheral':
        return 'advertisement type'
    if [str(u) for u in props.get('ServiceUUIDs', [])] != [SERVICE_UUID]:
        return 'advertised service'
    if 'ManufacturerData' in props or 'ServiceData' in props or 'Data' in props:
        return 'advertisement data of its own'
    if not bool(props.get('Discoverable', False)):
        return 'not discoverable'
    return ''


def load(mock, parameters):
    bus = mock.connection
    root = Root(bus, '/')
    _objects[ADAPTER_PATH] = {
        ADAPTER: {'Address': dbus.String('00:11:22:33:44:55'),
                  'Powered': dbus.Boolean(parameters.get('powered', True)),
                  'Roles': dbus.Array(parameters.get('roles', ['central', 'peripheral']),
                                      signature='s')},
        GATT_MANAGER: {},
        ADV_MANAGER: {},
    }
    mock.bluez_adapter = Adapter(bus, root)
    mock.bluez_root = root
    for address in parameters.get('connected', []):
        mock.bluez_adapter.add_device(address)
