# Sums one callgrind profile into the driver's instructions per I/O.
#
#   awk -v ios=N [-v mode=functions] -f callgrind_count.awk SYMBOLS PROFILE
#
# SYMBOLS holds the driver's function symbols, one demangled name a line.
# Counted: the self cost of every function the driver defines, and the whole
# (inclusive) cost of each call a driver function makes to the run-time's
# copy, fill and format routines. mode=functions prints the parts instead of
# the sum, per I/O.
FNR == NR {
    driver[$0] = 1
    next
}

# callgrind writes "(id) name" the first time and "(id)" after that.
function name_of(text,    id) {
    if (match(text, /^\([0-9]+\)/)) {
        id = substr(text, 2, RLENGTH - 2)
        text = substr(text, RLENGTH + 1)
        sub(/^ /, "", text)
        if (text != "") {
            names[id] = text
        }
        return names[id]
    }
    return text
}

function runtime_routine(name) {
    return name ~ /^_*(mem(cpy|move|set)|v?sn?printf)/
}

/^fn=/ {
    fn = name_of(substr($0, 4))
    inCall = 0
    next
}
/^cfn=/ {
    callee = name_of(substr($0, 5))
    next
}
/^calls=/ {
    inCall = 1
    next
}
/^[0-9+*-]/ {
    if (inCall) {
        inCall = 0
        if ((fn in driver) && runtime_routine(callee)) {
            called[callee] += $2
            total += $2
        }
    } else if (fn in driver) {
        self[fn] += $2
        total += $2
    }
}

END {
    if (mode == "functions") {
        for (f in self) {
            printf "%10.1f  %s\n", self[f] / ios, f
        }
        for (c in called) {
            printf "%10.1f  %s (run-time routine, called by the driver)\n", called[c] / ios, c
        }
    } else {
        printf "%d\n", total / ios + 0.5
    }
}
