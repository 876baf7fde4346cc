# Removes the transfer caches written beside a scene: cmake -DSCENE=path -P remove_caches.cmake
file(GLOB caches "${SCENE}_*.dushc" "${SCENE}_*.dsshc" "${SCENE}_*.dishc" "${SCENE}_*.dgshc")
if(caches)
  file(REMOVE ${caches})
endif()
