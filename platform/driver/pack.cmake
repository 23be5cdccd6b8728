# Packs the driver bundle for the installer: cmake -P pack.cmake, run in the
# resource folder that holds "velmo.driver", with -DVERSION=<x.y.z>.
# The archive holds only "velmo.driver" and what lies inside it, under
# relative names; the digest file is the usual "<digest>  <file>" line.
if(NOT VERSION)
  message(FATAL_ERROR "pack.cmake needs -DVERSION")
endif()
file(REMOVE velmo-driver.tar)
# A fixed time stamp: the same bundle gives the same archive and digest.
file(ARCHIVE_CREATE OUTPUT velmo-driver.tar PATHS velmo.driver FORMAT paxr
     MTIME "2024-01-01 00:00:00 UTC")
file(SHA256 velmo-driver.tar digest)
file(WRITE velmo-driver.tar.sha256 "${digest}  velmo-driver.tar\n")
file(WRITE velmo-driver.version "${VERSION}\n")
