# Driver directories (each adds its deliverable, its tests and its benchmarks).
add_subdirectory(board/SRC/DRIVERS/TouchScreen/Dll)
add_subdirectory(soc/COMMON/DRIVERS/I2C)
add_subdirectory(board/drivers/eeprom)
add_subdirectory(board/drivers/spi)
add_subdirectory(soc/COMMON/DRIVERS/LCDC)
add_subdirectory(soc/COMMON/DRIVERS/SDHC)
add_subdirectory(soc/COMMON/DRIVERS/SDMEMORY)
add_subdirectory(board/drivers/sdslot)
