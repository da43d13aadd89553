# What the Windows build adds to the subsystems: the Windows 10 interfaces, Winsock for Asio and
# the sockets of libcurl and c-ares, the known-folder lookup for the configuration.
target_compile_definitions(lumbro_settings INTERFACE
  _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(lumbro_settings INTERFACE ws2_32 mswsock)
target_link_libraries(lumbro_config PUBLIC shell32 ole32 uuid)
