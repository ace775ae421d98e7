'''python3-dbusmock template: GNOME's session manager as GNOME Shell, mutter
and GNOME's settings daemon see it, holding the session's inhibitors. A
program inhibits with Inhibit (flags 8: idle, as a video player does) until it
calls Uninhibit or leaves the bus; each inhibitor is an object of its own,
announced by InhibitorAdded and InhibitorRemoved, and InhibitedActions, which
mutter's idle monitor watches, is the union of the flags held. The session's
daemons register as its clients.
'''
import dbus

from dbusmock import mockobject

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
INHIBITOR_IFACE = 'org.gnome.SessionManager.Inhibitor'
CLIENT_IFACE = 'org.gnome.SessionManager.ClientPrivate'
SYSTEM_BUS = False

_held = {}  # cookie: (sender, flags)
_next = [1]


def _path(cookie):
    return dbus.ObjectPath(f'{MAIN_OBJ}/Inhibitor{cookie}')


def _publish(mock):
    flags = 0
    for _, f in _held.values():
        flags |= f
    mock.UpdateProperties(MAIN_IFACE, {'InhibitedActions': dbus.UInt32(flags)})


def _remove(mock, cookie):
    _held.pop(cookie)
    mock.RemoveObject(_path(cookie))
    mock.EmitSignal(MAIN_IFACE, 'InhibitorRemoved', 'o', [_path(cookie)])


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'InhibitedActions': dbus.UInt32(0),
        'SessionIsActive': True,
        'SessionName': 'gnome',
        'Renderer': '',
    }, signature='sv'))

    def gone(name, old, new):
        if new or not old:
            return
        gone_cookies = [c for c, (s, _) in _held.items() if s == old]
        for cookie in gone_cookies:
            _remove(mock, cookie)
        if gone_cookies:
            _publish(mock)

    mock.connection.add_signal_receiver(gone, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                        'org.freedesktop.DBus', '/org/freedesktop/DBus')


@dbus.service.method(MAIN_IFACE, in_signature='susu', out_signature='u', sender_keyword='sender')
def Inhibit(self, app_id, toplevel_xid, reason, flags, sender=None):
    cookie = _next[0]
    _next[0] += 1
    _held[cookie] = (sender, int(flags))
    self.AddObject(_path(cookie), INHIBITOR_IFACE, {}, [
        ('GetAppId', '', 's', f'ret = {str(app_id)!r}'),
        ('GetReason', '', 's', f'ret = {str(reason)!r}'),
        ('GetFlags', '', 'u', f'ret = dbus.UInt32({int(flags)})'),
        ('GetToplevelXid', '', 'u', f'ret = dbus.UInt32({int(toplevel_xid)})'),
    ])
    self.EmitSignal(MAIN_IFACE, 'InhibitorAdded', 'o', [_path(cookie)])
    _publish(self)
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def Uninhibit(self, cookie):
    if int(cookie) in _held:
        _remove(self, int(cookie))
        _publish(self)


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='ao')
def GetInhibitors(self):
    return dbus.Array([_path(c) for c in _held], signature='o')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='')
def Setenv(self, name, value):
    pass


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='b')
def IsInhibited(self, flags):
    return any(f & int(flags) for _, f in _held.values())


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def RegisterClient(self, app_id, client_startup_id):
    path = dbus.ObjectPath(f'{MAIN_OBJ}/Client{_next[0]}')
    _next[0] += 1
    self.AddObject(path, CLIENT_IFACE, {}, [('EndSessionResponse', 'bs', '', '')])
    return path
