-- A private server for tests and benchmarks: its devices are the ones the
-- test makes. The machine's sound cards, cameras and Bluetooth devices stay
-- with the desktop's own server.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
