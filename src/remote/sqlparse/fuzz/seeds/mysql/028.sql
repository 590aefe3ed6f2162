select 'a\'b', "x\"y" -- c
