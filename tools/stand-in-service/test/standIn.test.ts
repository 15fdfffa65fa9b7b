console.log("t")
