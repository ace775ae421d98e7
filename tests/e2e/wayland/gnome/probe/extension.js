// What GNOME Shell itself knows and a person sees, told to the end-to-end
// tests on the session bus: which windows a program has and where, who has
// the keyboard, the notification list, the lock screen. It only reads; the
// tests act through input devices as a person does. Every answer is text, one
// line per item, fields apart by tabs.
/* exported init */
const { Gio, Meta } = imports.gi;
const Main = imports.ui.main;

const IFACE = `<node><interface name="org.qvosaver.Probe">
  <method name="Ready"><arg type="b" direction="out"/></method>
  <method name="Windows"><arg type="u" direction="in"/><arg type="s" direction="out"/></method>
  <method name="Focus"><arg type="s" direction="out"/></method>
  <method name="Notifications"><arg type="s" direction="out"/></method>
  <method name="Shield"><arg type="s" direction="out"/></method>
  <method name="Overview"><arg type="s" direction="out"/></method>
</interface></node>`;

const flat = text => String(text ?? '').replace(/[\t\n]/g, ' ');

function describe(w) {
    const r = w.get_frame_rect();
    const tab = global.display.get_tab_list(Meta.TabList.NORMAL_ALL, null).includes(w);
    return [w.get_pid(), flat(w.get_title()), w.minimized ? 'minimized' : 'shown',
        w.is_fullscreen() ? 'fullscreen' : 'window', w.get_monitor(),
        `${r.x},${r.y},${r.width},${r.height}`, tab ? 'tab' : 'notab',
        w.has_focus() ? 'focus' : 'nofocus'].join('\t');
}

class Probe {
    Ready() {
        return !Main.layoutManager._startingUp;
    }

    // pid title minimized|shown fullscreen|window monitor x,y,w,h tab|notab focus|nofocus
    Windows(pid) {
        return global.display.list_all_windows()
            .filter(w => pid === 0 || w.get_pid() === pid).map(describe).join('\n');
    }

    // The window with the keyboard, described as above, or nothing.
    Focus() {
        const w = global.display.focus_window;
        return w ? describe(w) : '';
    }

    // The notification list of the date menu: source, title, body.
    Notifications() {
        return Main.messageTray.getSources().flatMap(s => s.notifications.map(n =>
            [flat(s.title), flat(n.title), flat(n.bannerBodyText)].join('\t'))).join('\n');
    }

    // active|inactive locked|unlocked
    Shield() {
        const s = Main.screenShield;
        if (!s)
            return 'none';
        return `${s.active ? 'active' : 'inactive'}\t${s.locked ? 'locked' : 'unlocked'}`;
    }

    // shown|hidden, and the titles of the windows the overview shows.
    Overview() {
        const shown = Main.overview.visible ? 'shown' : 'hidden';
        const titles = global.get_window_actors().map(a => a.meta_window)
            .filter(w => !w.skip_taskbar && w.get_window_type() === Meta.WindowType.NORMAL)
            .map(w => flat(w.get_title()));
        return [shown, ...titles].join('\n');
    }
}

class Extension {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(IFACE, new Probe());
        this._object.export(Gio.DBus.session, '/org/qvosaver/Probe');
    }

    disable() {
        this._object.unexport();
        this._object = null;
    }
}

function init() {
    return new Extension();
}
