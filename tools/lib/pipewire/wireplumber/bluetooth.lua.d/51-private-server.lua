-- See main.lua.d/51-private-server.lua.
bluez_monitor.enabled = false
