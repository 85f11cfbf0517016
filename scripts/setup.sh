#!/usr/bin/env bash
# Installs what the build needs on a Debian machine (bookworm): only the packages missing.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libasio-dev libgtest-dev
          libgmock-dev libbenchmark-dev libutf8proc-dev libpng-dev
          # The X11 backend and the X server, window manager and tools its tests and the demo use
          libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-damage0-dev
          libxcb-xfixes0-dev libxcb-res0-dev libxcb-xtest0-dev libxcb-image0-dev libxcb-util-dev
          libxcb-icccm4-dev libxcb-xinput-dev libxcb-render0-dev libyuv-dev libpixman-1-dev xvfb xauth openbox x11-xserver-utils x11-utils xdotool
          # The sound server backend, and the servers and tools its tests and the demo use
          libpulse-dev pipewire pipewire-pulse wireplumber pulseaudio pulseaudio-utils sox dbus
          # PipeWire video streams (the Wayland backend), and pw-cli for their tests' server
          libpipewire-0.3-dev pipewire-bin
          # The toolkit of the chooser dialog and the picker
          libgtk-3-dev at-spi2-core xdg-utils
          # The call host (GStreamer's webrtcbin, libnice, the encoders; JSON for its report)
          # and the browser its test sends to. The WebRTC library's own headers are not needed
          # (programs/call/WebRtcRuntime.h): their package drags in OpenCV's.
          libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
          gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
          gstreamer1.0-nice nlohmann-json3-dev chromium
          # The Wayland backend (the portal over GDBus, PipeWire, the compositor's outputs with
          # xdg-output) and its harness: a headless GNOME session (mutter for monitors,
          # gnome-shell for windows) with the ScreenCast portal, our Wayland test client
          mutter gnome-shell xdg-desktop-portal xdg-desktop-portal-gnome libglib2.0-dev
          libwayland-dev libwayland-bin wayland-protocols)
"$(dirname "$0")/install-packages.sh" "${packages[@]}"
