# A board's NVS history, as the Wi-Fi library, the PHY calibration, Bluedroid and an app write it
# over many boots: one nvs_set_* call a line, "set NAMESPACE KEY TYPE HEX" (TYPE u8 ... i64,
# string (its bytes without the NUL) or blob).  board_ops.py BOOTS [SEED [EXTRA_KEYS]]
import random, sys
boots = int(sys.argv[1]); rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
def h(b): return b.hex()
def le(v, n): return v.to_bytes(n, 'little', signed=v < 0).hex()
out = []
def s(ns, key, t, val): out.append(f"set {ns} {key} {t} {val}")
ssid = b"HomeNet-5G"; pswd = b"correct horse battery"
def sta_config():
    s("nvs.net80211", "opmode", "u8", le(1, 1))
    s("nvs.net80211", "sta.ssid", "blob", h(len(ssid).to_bytes(4, 'little') + ssid.ljust(32, b'\0')))
    s("nvs.net80211", "sta.authmode", "u8", le(3, 1))
    s("nvs.net80211", "sta.pswd", "blob", h(pswd.ljust(65, b'\0')))
    s("nvs.net80211", "sta.pmk", "blob", h(bytes(rnd.randrange(256) for _ in range(32))))
    s("nvs.net80211", "sta.chan", "u8", le(6, 1))
    s("nvs.net80211", "auto.conn", "u8", le(1, 1))
    s("nvs.net80211", "bssid.set", "u8", le(0, 1))
    s("nvs.net80211", "sta.bssid", "blob", h(bytes(6)))
    s("nvs.net80211", "sta.lis_intval", "u16", le(3, 2))
    s("nvs.net80211", "sta.phym", "u8", le(3, 1))
    s("nvs.net80211", "sta.phybw", "u8", le(2, 1))
    s("nvs.net80211", "sta.apsw", "blob", h(bytes(2)))
    s("nvs.net80211", "sta.apinfo", "blob", h(bytes(36) + pswd.ljust(64, b'\0') + bytes(rnd.randrange(256) for _ in range(600))))
    s("nvs.net80211", "sta.scan_method", "u8", le(0, 1))
    s("nvs.net80211", "sta.sort_method", "u8", le(0, 1))
    s("nvs.net80211", "sta.minrssi", "i8", le(-127, 1))
    s("nvs.net80211", "sta.minauth", "u8", le(0, 1))
    s("nvs.net80211", "sta.pmf_e", "u8", le(1, 1))
    s("nvs.net80211", "sta.pmf_r", "u8", le(0, 1))
    s("nvs.net80211", "sta.btm_e", "u8", le(0, 1))
    s("nvs.net80211", "sta.rrm_e", "u8", le(0, 1))
    s("nvs.net80211", "sta.mbo_e", "u8", le(0, 1))
    s("nvs.net80211", "sta.ft", "u8", le(0, 1))
    s("nvs.net80211", "sta.owe", "u8", le(0, 1))
    s("nvs.net80211", "sta.trans_d", "u8", le(0, 1))
    s("nvs.net80211", "sta.sae_h2e", "u8", le(0, 1))
    s("nvs.net80211", "ap.ssid", "blob", h((10).to_bytes(4, 'little') + b"ESP_4A21C0".ljust(32, b'\0')))
    s("nvs.net80211", "ap.passwd", "blob", h(bytes(65)))
    s("nvs.net80211", "ap.chan", "u8", le(1, 1))
    s("nvs.net80211", "ap.authmode", "u8", le(0, 1))
    s("nvs.net80211", "ap.hidden", "u8", le(0, 1))
    s("nvs.net80211", "ap.max.conn", "u8", le(4, 1))
    s("nvs.net80211", "bcn.interval", "u16", le(100, 2))
    s("nvs.net80211", "country", "blob", h(b"01" + bytes(10)))
# first boot: the PHY calibration, Bluetooth's config, the Wi-Fi settings, the app's
s("phy", "cal_version", "u32", le(0x1234, 4))
s("phy", "cal_mac", "blob", h(bytes([0x24, 0x0a, 0xc4, 0x4a, 0x21, 0xc0])))
s("phy", "cal_data", "blob", h(bytes(rnd.randrange(256) for _ in range(1904))))
s("bt_config.conf", "bt_cfg_key0", "blob", h(b"[Adapter]\nAddress = 24:0a:c4:4a:21:c2\nLE_LOCAL_KEY_IRK = " + bytes(rnd.randrange(256) for _ in range(16)).hex().encode() + b"\n"))
sta_config()
s("storage", "device_name", "string", h(b"kitchen light"))
s("storage", "banner", "string", h(b"\x1b[1mkitchen\x1b[0m"))
s("storage", "#fixture", "u8", le(1, 1))
for boot in range(boots):
    s("storage", "boot_count", "u32", le(boot + 1, 4))
    if boot % 7 == 3:
        s("nvs.net80211", "sta.apinfo", "blob", h(bytes(36) + pswd.ljust(64, b'\0') + bytes(rnd.randrange(256) for _ in range(600))))
    if boot % 11 == 5:
        s("storage", "last_error", "string", h(f"watchdog at boot {boot}\tcode\n0x{rnd.randrange(1<<16):04x}".encode()))
    if boot % 13 == 9:
        s("bt_config.conf", "bt_cfg_key0", "blob", h(b"[Adapter]\nAddress = 24:0a:c4:4a:21:c2\nLE_LOCAL_KEY_IRK = " + bytes(rnd.randrange(256) for _ in range(16)).hex().encode() + b"\n"))
    if boot % 17 == 2:
        s("phy", "cal_data", "blob", h(bytes(rnd.randrange(256) for _ in range(1904))))
extra = int(sys.argv[3]) if len(sys.argv) > 3 else 0
for k in range(extra):
    s("storage", f"k{k}", "u32", le(k, 4))
print("\n".join(out))
