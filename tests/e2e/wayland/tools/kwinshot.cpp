// A screenshot of KWin's whole output through its ScreenShot2 service, as a
// binary PPM: what grim is for the wlroots compositors. kwinshot X Y W H OUT
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: kwinshot X Y WIDTH HEIGHT OUT.ppm\n");
    return 2;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    std::fprintf(stderr, "kwinshot: no session bus\n");
    return 1;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus, &call, "org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                 "org.kde.KWin.ScreenShot2", "CaptureArea");
  sd_bus_message_append(call, "iiuu", std::atoi(argv[1]), std::atoi(argv[2]), unsigned(std::atoi(argv[3])),
                        unsigned(std::atoi(argv[4])));
  sd_bus_message_append(call, "a{sv}", 1, "native-resolution", "b", 1);
  sd_bus_message_append(call, "h", fds[1]);  // the message holds a copy
  close(fds[1]);
  // KWin may write before it answers, more than a pipe holds: read beside the call.
  std::vector<unsigned char> data;
  std::thread reader([&] {
    unsigned char chunk[65536];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) data.insert(data.end(), chunk, chunk + n);
  });
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call(bus, call, 10 * 1000 * 1000, &error, &reply);
  sd_bus_message_unref(call);
  if (r < 0) {
    std::fprintf(stderr, "kwinshot: %s\n", error.message ? error.message : std::strerror(-r));
    std::_Exit(1);  // the reader may wait on KWin for ever
  }
  reader.join();
  unsigned width = 0, height = 0, stride = 0, format = 0;
  sd_bus_message_enter_container(reply, 'a', "{sv}");
  while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(reply, "s", &key);
    std::string k = key ? key : "";
    unsigned* into = k == "width"    ? &width
                     : k == "height" ? &height
                     : k == "stride" ? &stride
                     : k == "format" ? &format
                                     : nullptr;
    if (into) {
      sd_bus_message_read(reply, "v", "u", into);
    } else {
      sd_bus_message_skip(reply, "v");
    }
    sd_bus_message_exit_container(reply);
  }
  if (width == 0 || height == 0 || stride < width * 4 || data.size() < size_t(stride) * height) {
    std::fprintf(stderr, "kwinshot: %ux%u stride %u format %u, %zu bytes\n", width, height, stride, format,
                 data.size());
    return 1;
  }
  FILE* out = std::fopen(argv[5], "wb");
  if (!out) return 1;
  std::fprintf(out, "P6\n%u %u\n255\n", width, height);
  // 32-bit pixels, 0xAARRGGBB in the machine's order.
  for (unsigned y = 0; y < height; y++) {
    for (unsigned x = 0; x < width; x++) {
      const unsigned char* p = &data[size_t(y) * stride + x * 4];
      unsigned char rgb[3] = {p[2], p[1], p[0]};
      std::fwrite(rgb, 1, 3, out);
    }
  }
  std::fclose(out);
  sd_bus_message_unref(reply);
  sd_bus_unref(bus);
  return 0;
}
