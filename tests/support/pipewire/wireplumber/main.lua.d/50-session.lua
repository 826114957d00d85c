-- What a desktop's WirePlumber runs besides its device monitors: client access, the default
-- devices (chosen by priority, the user's choice kept in the session's state folder), stream
-- restore and suspending idle nodes.
components = {}

function load_module(m, a)
  components[m] = { "libwireplumber-module-" .. m, type = "module", args = a }
end

function load_script(s, a)
  components[s] = { s, type = "script/lua", args = a }
end

load_module("metadata")
load_script("access/access-default.lua", { rules = {} })
load_module("default-nodes", {
  ["use-persistent-storage"] = true,
  ["auto-echo-cancel"] = false,
})
load_script("restore-stream.lua", {
  properties = { ["restore-props"] = true, ["restore-target"] = true },
  rules = {},
})
load_script("intended-roles.lua")
load_script("suspend-node.lua")
