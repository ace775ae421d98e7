'''python3-dbusmock template: GNOME's session manager as GNOME Shell and
mutter see it, holding the session's inhibitors. A program inhibits with
Inhibit (flags 8: idle, as a video player does) until it calls Uninhibit or
leaves the bus; InhibitedActions, which mutter's idle monitor watches, is the
union of the flags held.
'''
import dbus

from dbusmock import mockobject

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False

_held = {}  # cookie: (sender, flags)
_next = [1]


def _publish(mock):
    flags = 0
    for _, f in _held.values():
        flags |= f
    mock.UpdateProperties(MAIN_IFACE, {'InhibitedActions': dbus.UInt32(flags)})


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
            del _held[cookie]
        if gone_cookies:
            _publish(mock)

    mock.connection.add_signal_receiver(gone, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                        'org.freedesktop.DBus', '/org/freedesktop/DBus')


@dbus.service.method(MAIN_IFACE, in_signature='susu', out_signature='u', sender_keyword='sender')
def Inhibit(self, app_id, toplevel_xid, reason, flags, sender=None):
    cookie = _next[0]
    _next[0] += 1
    _held[cookie] = (sender, int(flags))
    _publish(self)
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def Uninhibit(self, cookie):
    _held.pop(int(cookie), None)
    _publish(self)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='')
def Setenv(self, name, value):
    pass


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='b')
def IsInhibited(self, flags):
    return any(f & int(flags) for _, f in _held.values())
