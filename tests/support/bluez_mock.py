#!/usr/bin/python3
"""A stand-in for BlueZ on a private D-Bus bus, for the BLE helper's tests.

Starts its own dbus-daemon and python-dbusmock's bluez5 template on it, prints the bus address
as the first line ({"bus": "unix:..."}), then takes one JSON command a line on standard input and
answers each with one JSON line on standard output:

  {"cmd": "setup", "adapter": "on" | "off" | "none",
   "devices": [{"address", "name", "rssi", "uuids": [...], "light": true,
                "fail_command": false}]}
      adds the adapter and the devices; a light gets the Nordic UART service with its RX and
      TX characteristics. With fail_command, RX refuses writes without response.
  {"cmd": "writes", "address"}           -> {"writes": [{"type", "value"}]}: every WriteValue on RX
  {"cmd": "calls", "address", "method"}  -> {"count"}: calls of a Device1 method (Connect, ...)
  {"cmd": "notify", "address", "data"}   sends data as a notification from TX
  {"cmd": "drop", "address"}             the light goes away: Connected becomes false
  {"cmd": "quit"}

Every answer carries "ok"; a failed command answers {"ok": false, "error"}. Standard input
closing, "quit", SIGTERM or the death of the test (the children get SIGKILL with their parent)
end the daemon and the mock. Needs python3-dbusmock; runs with the system's Python.
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus

NUS = '6e400001-b5a3-f393-e0a9-e50e24dcca9e'
RX = '6e400002-b5a3-f393-e0a9-e50e24dcca9e'
TX = '6e400003-b5a3-f393-e0a9-e50e24dcca9e'
MOCK = 'org.freedesktop.DBus.Mock'
DEVICE = 'org.bluez.Device1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'

# Device1.Connect of the template does not update the property; a light that connects also has
# its services resolved at once.
CONNECT = '''
self.UpdateProperties('org.bluez.Device1', {
    'Connected': dbus.Boolean(True), 'ServicesResolved': dbus.Boolean(True)})
'''
DISCONNECT = '''
self.UpdateProperties('org.bluez.Device1', {
    'Connected': dbus.Boolean(False), 'ServicesResolved': dbus.Boolean(False)})
'''
WRITE = '''
if FAIL_COMMAND and str(args[1].get('type', 'request')) == 'command':
    raise dbus.exceptions.DBusException('write without response refused',
                                        name='org.bluez.Error.Failed')
'''
START_NOTIFY = "self.UpdateProperties('org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(True)})"
STOP_NOTIFY = "self.UpdateProperties('org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(False)})"


def die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Fixture:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='tallyglow-bluez-')
        self.children = []
        socket = os.path.join(self.dir, 'bus')
        daemon = subprocess.Popen(
            ['dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address=1',
             '--address=unix:path=' + socket],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.children.append(daemon)
        self.address = daemon.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError('dbus-daemon did not start')
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address,
                   DBUS_SESSION_BUS_ADDRESS=self.address)
        log = open(os.path.join(self.dir, 'mock.log'), 'wb')
        self.children.append(subprocess.Popen(
            [sys.executable, '-m', 'dbusmock', '--template', 'bluez5', '-l',
             os.path.join(self.dir, 'calls.log')],
            env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            preexec_fn=die_with_parent))
        self.bus = dbus.bus.BusConnection(self.address)
        deadline = time.monotonic() + 20
        while not self.bus.name_has_owner('org.bluez'):
            if time.monotonic() > deadline:
                raise RuntimeError('the BlueZ mock did not start')
            time.sleep(0.05)
        self.lights = {}  # address -> {"device", "rx", "tx"} object paths

    def mock(self, path):
        return dbus.Interface(self.bus.get_object('org.bluez', path), MOCK)

    def setup(self, adapter='on', devices=()):
        if adapter == 'none':
            return {}
        bluez = dbus.Interface(self.bus.get_object('org.bluez', '/'), 'org.bluez.Mock')
        adapter_path = bluez.AddAdapter('hci0', 'tallyglow-test')
        if adapter == 'off':
            self.mock(adapter_path).UpdateProperties('org.bluez.Adapter1',
                                                     {'Powered': dbus.Boolean(False)})
        for entry in devices:
            self.add_device(bluez, entry)
        return {}

    def add_device(self, bluez, entry):
        address = entry['address']
        path = bluez.AddDevice('hci0', address, entry.get('name', ''))
        device = self.mock(path)
        props = {'UUIDs': dbus.Array(entry.get('uuids', []), signature='s')}
        if entry.get('rssi') is not None:
            props['RSSI'] = dbus.Int16(entry['rssi'])
        device.UpdateProperties(DEVICE, props)
        device.AddMethod(DEVICE, 'Connect', '', '', CONNECT)
        device.AddMethod(DEVICE, 'Disconnect', '', '', DISCONNECT)
        if not entry.get('light', True):
            return
        root = self.mock('/')
        service = path + '/service0010'
        root.AddObject(service, 'org.bluez.GattService1', {
            'UUID': NUS, 'Primary': dbus.Boolean(True), 'Device': dbus.ObjectPath(path),
        }, [])
        rx, tx = service + '/char0011', service + '/char0013'
        fail = 'FAIL_COMMAND = %s\n' % bool(entry.get('fail_command'))
        root.AddObject(rx, CHARACTERISTIC, {
            'UUID': RX, 'Service': dbus.ObjectPath(service),
            'Flags': dbus.Array(['write', 'write-without-response'], signature='s'),
            'Value': dbus.Array([], signature='y'),
        }, [('WriteValue', 'aya{sv}', '', fail + WRITE), ('ReadValue', 'a{sv}', 'ay', 'ret = []')])
        root.AddObject(tx, CHARACTERISTIC, {
            'UUID': TX, 'Service': dbus.ObjectPath(service),
            'Flags': dbus.Array(['notify'], signature='s'),
            'Notifying': dbus.Boolean(False), 'Value': dbus.Array([], signature='y'),
        }, [('StartNotify', '', '', START_NOTIFY), ('StopNotify', '', '', STOP_NOTIFY)])
        self.lights[address] = {'device': path, 'rx': rx, 'tx': tx}

    def light(self, address):
        if address not in self.lights:
            raise KeyError('no light ' + address)
        return self.lights[address]

    def writes(self, address):
        calls = self.mock(self.light(address)['rx']).GetMethodCalls('WriteValue')
        return {'writes': [{'type': str(args[1].get('type', '')),
                            'value': bytes(bytearray(args[0])).decode('utf-8', 'replace')}
                           for _, args in calls]}

    def calls(self, address, method):
        return {'count': len(self.mock(self.light(address)['device']).GetMethodCalls(method))}

    def notify(self, address, data):
        value = dbus.Array(bytearray(data.encode('utf-8')), signature='y')
        self.mock(self.light(address)['tx']).UpdateProperties(CHARACTERISTIC, {'Value': value})
        return {}

    def drop(self, address):
        self.mock(self.light(address)['device']).UpdateProperties(DEVICE, {
            'Connected': dbus.Boolean(False), 'ServicesResolved': dbus.Boolean(False)})
        return {}

    def close(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def answer(reply):
    sys.stdout.write(json.dumps(reply) + '\n')
    sys.stdout.flush()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    fixture = None
    try:
        fixture = Fixture()
        answer({'bus': fixture.address})
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                command = json.loads(line)
                name = command.pop('cmd')
                if name == 'quit':
                    answer({'ok': True})
                    break
                handler = {'setup': fixture.setup, 'writes': fixture.writes,
                           'calls': fixture.calls, 'notify': fixture.notify,
                           'drop': fixture.drop}[name]
                answer(dict(handler(**command), ok=True))
            except Exception as error:  # every failure goes back to the test as text
                answer({'ok': False, 'error': '%s: %s' % (type(error).__name__, error)})
    except Exception as error:
        answer({'ok': False, 'error': 'fixture start failed: %s' % error})
    finally:
        if fixture:
            fixture.close()


if __name__ == '__main__':
    main()
